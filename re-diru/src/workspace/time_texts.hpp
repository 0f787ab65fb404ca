#pragma once
// Time texts of the workspace records: RFC 3339 in UTC with "+00:00", a fraction only when it is
// not zero (3, 6 or 9 digits, the fewest that hold it exactly). The present comes from the
// context's clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service_core/clock.hpp"

namespace rediru {

using WorkspaceTime = Instant;

std::string workspace_time_text(WorkspaceTime t);
// Any RFC 3339 date-time (any offset); nothing when the text does not read as one.
std::optional<WorkspaceTime> parse_workspace_time(std::string_view text);
// now + ms as a time text; nothing when the sum leaves the range of time points.
std::optional<std::string> workspace_time_after(WorkspaceTime now, std::int64_t ms);

}  // namespace rediru
