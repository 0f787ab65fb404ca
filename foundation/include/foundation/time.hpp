#pragma once
// Points in time as RFC 3339 text, and the local calendar of the machine's time zone.
//
// Time points are nanoseconds since 1970-01-01T00:00:00Z (about the years 1678 to 2261).
// The local zone is the C library's (TZ, else /etc/localtime), consulted afresh on every call.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace fdn {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system clock, to the nanosecond.
TimePoint now();

// A calendar date and time of day, without an offset.
struct CivilTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanosecond = 0;

    bool operator==(const CivilTime&) const = default;
};

// The date and clock shown at `t` at a fixed offset (seconds east of UTC).
CivilTime civil_at(TimePoint t, int offset_seconds = 0);

// ---- Spans -------------------------------------------------------------------------------------------

// `later - earlier`, or nothing when that does not fit the signed 64-bit count of nanoseconds. Two
// times read from a request, a record or a file may lie centuries apart, and a plain subtraction
// would then wrap to a small or negative span.
std::optional<std::chrono::nanoseconds> checked_span(TimePoint earlier, TimePoint later);

// Seconds and nanoseconds since 1970 (a file's modification time, say) as a time point, clamped to
// the representable years.
TimePoint clamped_time_point(std::int64_t unix_seconds, std::uint32_t nanosecond);

// ---- Writing -----------------------------------------------------------------------------------------

enum class SecondsForm {
    whole,   // 2026-01-05T09:03:07Z
    millis,  // 2026-01-05T09:03:07.999Z (always three digits)
};

// UTC with the suffix "Z"; the fraction is cut, not rounded.
std::string utc_rfc3339(TimePoint t, SecondsForm form = SecondsForm::whole);

// The clock at `offset_seconds` east of UTC, a fraction only when the nanoseconds are not zero (3 digits
// when they are whole milliseconds, 6 when whole microseconds, else 9), then the offset as +HH:MM or
// -HH:MM. A zero offset is "+00:00", never "Z".
std::string offset_rfc3339(TimePoint t, int offset_seconds);

// offset_rfc3339 at offset zero, as in "2026-01-05T09:03:07.120+00:00".
std::string utc_offset_rfc3339(TimePoint t);

// offset_rfc3339 with the local offset in force at `t`.
std::string local_rfc3339(TimePoint t);

// ---- Reading -----------------------------------------------------------------------------------------

struct ParsedTime {
    // The instant. Texts outside the representable years are clamped to its ends, which keeps
    // comparisons with the present right ("9999-12-31T23:59:59Z" is later than any now()).
    TimePoint instant;
    // Exact seconds since 1970 (not clamped) and the nanoseconds within the second.
    std::int64_t unix_seconds = 0;
    std::uint32_t nanosecond = 0;
    // The text's offset, seconds east of UTC (0 for "Z").
    int offset_seconds = 0;
};

// An RFC 3339 date-time: YYYY-MM-DD, "T", "t" or a space, HH:MM:SS, an optional fraction of one or more
// digits (beyond 9 digits cut), then "Z", "z" or +HH:MM / -HH:MM. Dates and times are checked against
// the calendar; a leap second ":60" is read as the first instant of the next minute.
Result<ParsedTime> parse_rfc3339(std::string_view text);

// ---- Local time zone ---------------------------------------------------------------------------------

// Seconds east of UTC in force at `t` in the local zone.
int local_offset_at(TimePoint t);

// The local date and clock at `t`.
CivilTime local_civil(TimePoint t);

struct LocalInstant {
    TimePoint instant;
    int offset_seconds = 0;
};

// How a local date and time maps to instants.
struct LocalResolution {
    enum class Kind {
        unique,    // shown exactly once
        repeated,  // shown twice (the clock was set back): `earlier` and `later` differ
        skipped,   // never shown (the clock jumped over it): no instant
    };
    Kind kind = Kind::skipped;
    std::optional<LocalInstant> earlier;
    std::optional<LocalInstant> later;  // equal to `earlier` when unique
};

// Resolves a local date and time through the C library's zone rules, probing both daylight-saving
// states so that gaps and overlaps are found. Invalid calendar values are `skipped`.
LocalResolution resolve_local_time(const CivilTime& local);

}  // namespace fdn
