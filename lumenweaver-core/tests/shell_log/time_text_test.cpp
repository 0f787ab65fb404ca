/*
 * Checks the text forms of a nanosecond instant (UTC at a chosen precision, a fixed offset in
 * seconds, the local zone's offset) and the way back from a local civil time to an instant. Each
 * test walks a table of cases and compares whole strings. The two local tests first set a zone
 * rule through LocalZone, so their expected offsets do not hang on the machine's own zone.
 */
#include "shell_log/time_text.hpp"

#include <gtest/gtest.h>

#include "support/env_guard.hpp"


namespace lwcore {
namespace {

using namespace std::chrono;

// sys_days counts from midnight UTC, so the times written in the tables are UTC even where the
// expected text is local.
SysNanos at(sys_days day, nanoseconds since_midnight) { return day + since_midnight; }

using test::LocalZone;

TEST(TimeText, Utc) {
    // The fraction is cut, not rounded: rounding 07.999999 would give second 08 in both formats.
    const SysNanos t = at(2026y / 1 / 5, 9h + 3min + 7s + 999ms + 999us);
    struct Case {
        SysNanos time;
        SecondsFormat format;
        std::string text;
    };
    const Case cases[] = {
        {t, SecondsFormat::Secs, "2026-01-05T09:03:07Z"},
        {t, SecondsFormat::Millis, "2026-01-05T09:03:07.999Z"},
        {at(2026y / 3 / 1, 9h + 15min), SecondsFormat::Millis, "2026-03-01T09:15:00.000Z"},
        {at(1970y / 1 / 1, 0s), SecondsFormat::Secs, "1970-01-01T00:00:00Z"},
        {at(2024y / 2 / 29, 23h + 59min + 59s), SecondsFormat::Secs, "2024-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_rfc3339(c.time, c.format), c.text);
}

TEST(TimeText, FixedOffset) {
    // The fraction takes no digits, three, six or nine, as few as hold the value: 120 ms gives
    // .120, 1500 us gives .001500. A zero offset is written +00:00, not Z.
    const SysNanos t = at(2026y / 1 / 5, 9h + 3min + 7s);
    struct Case {
        SysNanos time;
        int offset;
        std::string text;
    };
    const Case cases[] = {
        {t, 8 * 3600, "2026-01-05T17:03:07+08:00"},
        {t + 120ms, 8 * 3600, "2026-01-05T17:03:07.120+08:00"},
        {t, 0, "2026-01-05T09:03:07+00:00"},
        {t + 1500us, 0, "2026-01-05T09:03:07.001500+00:00"},
        {t + 7ns, 0, "2026-01-05T09:03:07.000000007+00:00"},
        {t, -(5 * 3600 + 30 * 60), "2026-01-05T03:33:07-05:30"},
        {t, -10 * 3600, "2026-01-04T23:03:07-10:00"},
        {at(2026y / 12 / 31, 20h), 5 * 3600 + 45 * 60, "2027-01-01T01:45:00+05:45"},
    };
    for (const auto& c : cases) EXPECT_EQ(offset_rfc3339(c.time, c.offset), c.text);
}

TEST(TimeText, LocalOffsetAcrossDaylightSavingChanges) {
    // A POSIX rule counts offsets westward, so CET-1 is one hour east of UTC. Summer time runs
    // from the last Sunday of March at 02:00 to the last Sunday of October at 03:00 local; both
    // changes fall at 01:00 UTC.
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        SysNanos time;
        std::string text;
    };
    const Case cases[] = {
        {at(2026y / 1 / 5, 9h + 3min + 7s), "2026-01-05T10:03:07+01:00"},
        // The clock jumps from 02:00 to 03:00 local on 29 March 2026.
        {at(2026y / 3 / 29, 59min + 59s), "2026-03-29T01:59:59+01:00"},
        {at(2026y / 3 / 29, 1h), "2026-03-29T03:00:00+02:00"},
        // On 25 October 2026 the hour 02:00-03:00 local is shown twice.
        {at(2026y / 10 / 25, 30min), "2026-10-25T02:30:00+02:00"},
        {at(2026y / 10 / 25, 1h + 30min + 250ms), "2026-10-25T02:30:00.250+01:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(local_rfc3339(c.time), c.text);
}

TEST(TimeText, LocalDateTimeToInstant) {
    LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        fdn::CivilTime local;
        std::optional<std::string> text;  // none: the local time does not occur
    };
    const Case cases[] = {
        {{2026, 1, 5, 0, 0, 0, 0}, "2026-01-05T00:00:00+01:00"},
        {{2026, 7, 1, 0, 0, 0, 0}, "2026-07-01T00:00:00+02:00"},
        {{2026, 3, 29, 2, 30, 0, 0}, std::nullopt},
        {{2026, 3, 29, 3, 0, 0, 0}, "2026-03-29T03:00:00+02:00"},
        // Shown twice: the earlier instant, with the daylight-saving offset.
        {{2026, 10, 25, 2, 30, 0, 0}, "2026-10-25T02:30:00+02:00"},
        {{2026, 2, 30, 0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = local_datetime_with_offset(c.local);
        // Presence is compared first, so the text is read only where both sides have a value.
        ASSERT_EQ(r.has_value(), c.text.has_value());
        if (r) {
            EXPECT_EQ(offset_rfc3339(r->instant, r->offset_seconds), *c.text);
        }
    }
    // 02:30 at +02:00 is 00:30Z; the second showing of that hour, at +01:00, would be 01:30Z.
    auto earlier = local_datetime_with_offset({2026, 10, 25, 2, 30, 0, 0});
    EXPECT_EQ(utc_rfc3339(earlier->instant, SecondsFormat::Secs), "2026-10-25T00:30:00Z");
}

}  // namespace
}  // namespace lwcore
