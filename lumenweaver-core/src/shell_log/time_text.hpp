#pragma once
// The shell's time texts: RFC 3339 in UTC (whole seconds or milliseconds, "Z"), at a fixed UTC
// offset, and in the local time zone.
#include <chrono>
#include <optional>
#include <string>

#include "foundation/time.hpp"

namespace lwcore {

using SysNanos = fdn::TimePoint;

enum class SecondsFormat { Secs, Millis };

// YYYY-MM-DDTHH:MM:SS[.mmm]Z; fractions are cut, not rounded.
std::string utc_rfc3339(SysNanos time, SecondsFormat format);
// The clock of that offset (seconds east of UTC), a fraction of 3, 6 or 9 digits only when there is
// one, then ±HH:MM; a zero offset is "+00:00", never "Z".
std::string offset_rfc3339(SysNanos time, int offset_seconds);
// offset_rfc3339 with the local time zone's offset in force at that instant.
std::string local_rfc3339(SysNanos time);

SysNanos now_utc();

struct OffsetDateTime {
    SysNanos instant;
    int offset_seconds = 0;
};

// The instant at which the local clock shows `local`, with the offset in force then. A time shown
// twice (the clock was set back) gives the earlier instant; one that is never shown (the clock jumped
// over it) or an impossible date gives none.
std::optional<OffsetDateTime> local_datetime_with_offset(const fdn::CivilTime& local);

}  // namespace lwcore
