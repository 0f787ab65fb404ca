/*
 * Converts between time points and their texts through the foundation's time helpers, giving an
 * empty optional for unreadable text or overflow.
 */
#include "workspace/time_texts.hpp"

#include "foundation/time.hpp"

namespace rediru {

std::string workspace_time_text(WorkspaceTime t) { return fdn::utc_offset_rfc3339(t); }

std::optional<WorkspaceTime> parse_workspace_time(std::string_view text) {
    auto parsed = fdn::parse_rfc3339(text);
    if (!parsed) return std::nullopt;
    return parsed->instant;
}

std::optional<std::string> workspace_time_after(WorkspaceTime now, std::int64_t ms) {
    std::int64_t nanos = 0, sum = 0;
    // Signed overflow is undefined, so both steps are checked; 1'500 ms becomes 1'500'000'000 ns
    // before the addition.
    if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &nanos) ||
        __builtin_add_overflow(now.time_since_epoch().count(), nanos, &sum))
        return std::nullopt;
    return workspace_time_text(WorkspaceTime(std::chrono::nanoseconds(sum)));
}

}  // namespace rediru
