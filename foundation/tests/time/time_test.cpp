/*
 * Checks date-time formatting, parsing, clamping and local-zone lookup against fixed texts and
 * instants. Many cases are offsets in nanoseconds from one base instant, so a row shows its
 * distance from 09:03:07Z. The zone tests share a fixture that changes TZ for the whole process
 * and restores it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "foundation/time.hpp"

namespace {

using namespace std::chrono;
using fdn::TimePoint;

// 2026-01-05T09:03:07Z plus the given nanoseconds.
TimePoint jan5(std::int64_t ns = 0) {
    return TimePoint(sys_days(2026y / January / 5) + 9h + 3min + 7s) + nanoseconds(ns);
}

TEST(Time, UtcWithZ) {
    // One nanosecond short of 09:03:08 still prints :07, and .999 with millis: fractions are cut,
    // not rounded.
    EXPECT_EQ(fdn::utc_rfc3339(jan5(999'999'999)), "2026-01-05T09:03:07Z");
    EXPECT_EQ(fdn::utc_rfc3339(jan5(999'999'999), fdn::SecondsForm::millis), "2026-01-05T09:03:07.999Z");
    EXPECT_EQ(fdn::utc_rfc3339(jan5(), fdn::SecondsForm::millis), "2026-01-05T09:03:07.000Z");
    // Before 1970 the fraction is still cut toward the earlier instant.
    TimePoint before = TimePoint(sys_days(1970y / January / 1)) - 500ms;
    EXPECT_EQ(fdn::utc_rfc3339(before, fdn::SecondsForm::millis), "1969-12-31T23:59:59.500Z");
}

TEST(Time, OffsetFormWithAdaptiveFraction) {
    struct Case {
        std::int64_t ns;
        int offset;
        const char* text;
    };
    // The fraction takes 0, 3, 6 or 9 digits, the fewest that lose nothing: 2'000 ns gives
    // .000002, while 1'500 ns needs all nine. 5'120'000'000 ns carries five whole seconds, from
    // :07 to :12. In the last row, 9:30 off 09:03:07 lands on 23:33:07 of the day before.
    const Case cases[] = {
        {0, 8 * 3600, "2026-01-05T17:03:07+08:00"},
        {120'000'000, 8 * 3600, "2026-01-05T17:03:07.120+08:00"},
        {0, 0, "2026-01-05T09:03:07+00:00"},
        {5'120'000'000, 0, "2026-01-05T09:03:12.120+00:00"},
        {2'000, 0, "2026-01-05T09:03:07.000002+00:00"},
        {1'500, 0, "2026-01-05T09:03:07.000001500+00:00"},
        {999'999'999, 0, "2026-01-05T09:03:07.999999999+00:00"},
        {0, -(9 * 3600 + 30 * 60), "2026-01-04T23:33:07-09:30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fdn::offset_rfc3339(jan5(c.ns), c.offset), c.text);
        // The text must also lead back to the same instant and offset, so the formatter and the
        // parser check each other.
        auto back = fdn::parse_rfc3339(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->instant, jan5(c.ns)) << c.text;
        EXPECT_EQ(back->offset_seconds, c.offset) << c.text;
    }
    // Zero offset is written +00:00 here, where `utc_rfc3339` writes Z.
    EXPECT_EQ(fdn::utc_offset_rfc3339(jan5(7'000'000)), "2026-01-05T09:03:07.007+00:00");
}

TEST(Time, ParsesTheRfc3339Forms) {
    struct Case {
        const char* text;
        std::int64_t ns_after_jan5;
    };
    // A negative offset is added to reach UTC: 08:33:07-00:30 is 09:03:07Z. A tenth fraction digit
    // is dropped. Second 60 counts as the start of the next minute, 09:04:00, which is 53 s after
    // the base.
    const Case good[] = {
        {"2026-01-05T09:03:07Z", 0},
        {"2026-01-05t09:03:07z", 0},
        {"2026-01-05 09:03:07+00:00", 0},
        {"2026-01-05T10:03:07+01:00", 0},
        {"2026-01-05T08:33:07-00:30", 0},
        {"2026-01-05T09:03:07.5Z", 500'000'000},
        {"2026-01-05T09:03:07.1234567891Z", 123'456'789},
        {"2026-01-05T09:03:06.000000001Z", -999'999'999},
        {"2026-01-05T09:03:60Z", 53'000'000'000},
    };
    for (const auto& c : good) {
        auto p = fdn::parse_rfc3339(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->instant, jan5(c.ns_after_jan5)) << c.text;
    }
    // Fields need their full width and real calendar values, an offset is required and needs its
    // colon, and surrounding spaces are not trimmed. February 29 fails in 2026 but passes below
    // for the leap year 2024.
    const char* bad[] = {
        "",
        "2026-01-05",
        "2026-01-05T09:03Z",
        "2026-01-05T09:03:07",
        "2026-01-05X09:03:07Z",
        "2026-1-05T09:03:07Z",
        "2026-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-01-05T24:00:00Z",
        "2026-01-05T09:60:00Z",
        "2026-01-05T09:03:07.Z",
        "2026-01-05T09:03:07+0100",
        "2026-01-05T09:03:07+24:00",
        "2026-01-05T09:03:07Z ",
        " 2026-01-05T09:03:07Z",
        "+2026-01-05T09:03:07Z",
        "tomorrow",
    };
    for (const char* t : bad) EXPECT_FALSE(fdn::parse_rfc3339(t)) << t;
    EXPECT_EQ(fdn::parse_rfc3339("x").error().text, "not an RFC 3339 date-time: \"x\"");
    EXPECT_TRUE(fdn::parse_rfc3339("2024-02-29T00:00:00Z"));
}

TEST(Time, FarDatesStayComparable) {
    auto far = fdn::parse_rfc3339("9999-12-31T23:59:59Z").value();
    // `unix_seconds` keeps the true count even where `instant` is clamped; 64-bit nanoseconds
    // reach only about 292 years either side of 1970.
    EXPECT_EQ(far.unix_seconds, 253402300799);
    EXPECT_GT(far.instant, fdn::now());
    auto early = fdn::parse_rfc3339("0001-01-01T00:00:00Z").value();
    EXPECT_EQ(early.unix_seconds, -62135596800);
    EXPECT_LT(early.instant, fdn::now());
    // Outside times clamp to the ends of the time point's range; those instants still format as
    // their own calendar time, also with an offset that takes them past the end.
    EXPECT_EQ(fdn::utc_rfc3339(early.instant, fdn::SecondsForm::millis), "1677-09-21T00:12:43.145Z");
    // The offset is applied to the calendar fields, not to the instant, which could not go lower:
    // one hour before 00:12:43 is 23:12:43 on the previous day.
    EXPECT_EQ(fdn::offset_rfc3339(early.instant, -3600), "1677-09-20T23:12:43.145224192-01:00");
    EXPECT_EQ(fdn::offset_rfc3339(far.instant, 3600), "2262-04-12T00:47:16.854775807+01:00");
}

TEST(Time, SpansThatDoNotFitAreNone) {
    const TimePoint y1700 = fdn::parse_rfc3339("1700-01-01T00:00:00Z")->instant;
    const TimePoint y2100 = fdn::parse_rfc3339("2100-01-01T00:00:00Z")->instant;
    struct Case {
        const char* what;
        TimePoint earlier, later;
        std::optional<nanoseconds> span;
    };
    // Both ends can be valid while their distance is not: 1700 to 2026 is about 326 years, more
    // than the 292 that fit, in either direction. The last row fits because it starts at the
    // epoch, where the span equals the end's own count.
    const Case cases[] = {
        {"a second", jan5(), jan5(1'000'000'000), 1s},
        {"backwards", jan5(1), jan5(), -1ns},
        {"1700 to 2026 (over 292 years)", y1700, jan5(), std::nullopt},
        {"1700 to 2100", y1700, y2100, std::nullopt},
        {"2100 back to 1700", y2100, y1700, std::nullopt},
        {"first to last instant", TimePoint::min(), TimePoint::max(), std::nullopt},
        {"1970 to the last instant", TimePoint(), TimePoint::max(), TimePoint::max().time_since_epoch()},
    };
    for (const auto& c : cases) EXPECT_EQ(fdn::checked_span(c.earlier, c.later), c.span) << c.what;

    // The arguments are seconds and nanoseconds. Twenty billion seconds are about 634 years,
    // beyond either end of the range.
    EXPECT_EQ(fdn::clamped_time_point(-20'000'000'000, 0), TimePoint::min());
    EXPECT_EQ(fdn::clamped_time_point(20'000'000'000, 0), TimePoint::max());
    EXPECT_EQ(fdn::clamped_time_point(1, 5), TimePoint(1s + 5ns));
}

class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Kept apart from the value, because an unset TZ and an empty one are different states to
        // restore.
        had_tz_ = tz != nullptr;
        // Copied, since a later setenv may invalidate the pointer from getenv.
        if (tz) old_tz_ = tz;
    }
    // Runs after a failed ASSERT as well, so the zone does not leak into later tests; tzset makes
    // the C library read the restored value.
    void TearDown() override {
        if (had_tz_) ::setenv("TZ", old_tz_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // Changes the environment only, without tzset, so the functions under test have to notice a
    // new zone by themselves, even midway through a test.
    static void use(const char* tz) { ::setenv("TZ", tz, 1); }
    bool had_tz_ = false;
    std::string old_tz_;
};

// Central European rules written out, so the test needs no time-zone database.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST_F(LocalZone, LocalOffsetText) {
    // The rule puts summer time between the last Sundays of March and October, so July reads
    // +02:00 and January +01:00.
    use(kCentralEurope);
    TimePoint summer = TimePoint(sys_days(2026y / July / 1) + 10h);
    EXPECT_EQ(fdn::local_rfc3339(summer), "2026-07-01T12:00:00+02:00");
    EXPECT_EQ(fdn::local_rfc3339(jan5(250'000'000)), "2026-01-05T10:03:07.250+01:00");
    EXPECT_EQ(fdn::local_civil(summer), (fdn::CivilTime{2026, 7, 1, 12, 0, 0, 0}));
    use("UTC0");
    EXPECT_EQ(fdn::local_rfc3339(summer), "2026-07-01T10:00:00+00:00");
    // POSIX counts offsets west of Greenwich as positive, so 3:30 means UTC-03:30 and 10:00 UTC
    // reads 06:30. The angle brackets allow a sign and digits in the zone's name.
    use("<-0330>3:30");
    EXPECT_EQ(fdn::local_rfc3339(summer), "2026-07-01T06:30:00-03:30");
}

TEST_F(LocalZone, GapsAndOverlapsAreFound) {
    using Kind = fdn::LocalResolution::Kind;
    use(kCentralEurope);

    // Ordinary winter time.
    auto plain = fdn::resolve_local_time({2026, 1, 5, 12, 0, 0, 5});
    ASSERT_EQ(plain.kind, Kind::unique);
    // 12:00 at +01:00 is 11:00 UTC, and the nanoseconds pass through unchanged.
    EXPECT_EQ(plain.earlier->instant, TimePoint(sys_days(2026y / January / 5) + 11h) + 5ns);
    EXPECT_EQ(plain.earlier->offset_seconds, 3600);

    // 2026-03-29: the clock jumps from 02:00 to 03:00.
    EXPECT_EQ(fdn::resolve_local_time({2026, 3, 29, 2, 30, 0}).kind, Kind::skipped);
    // No instant ever showed 02:30 that day, so there is none to return.
    EXPECT_FALSE(fdn::resolve_local_time({2026, 3, 29, 2, 30, 0}).earlier);
    auto after_gap = fdn::resolve_local_time({2026, 3, 29, 3, 0, 0});
    ASSERT_EQ(after_gap.kind, Kind::unique);
    // 03:00 at +02:00 is 01:00 UTC, the very moment of the jump, so the gap excludes its own end.
    EXPECT_EQ(after_gap.earlier->instant, TimePoint(sys_days(2026y / March / 29) + 1h));
    EXPECT_EQ(after_gap.earlier->offset_seconds, 7200);

    // 2026-10-25: the clock goes back from 03:00 to 02:00, so 02:30 is shown twice.
    auto twice = fdn::resolve_local_time({2026, 10, 25, 2, 30, 0});
    ASSERT_EQ(twice.kind, Kind::repeated);
    // The first 02:30 is at +02:00, or 00:30 UTC; the second is at +01:00, or 01:30 UTC. `earlier`
    // and `later` follow the order of the instants, so the larger offset comes first.
    EXPECT_EQ(twice.earlier->instant, TimePoint(sys_days(2026y / October / 25) + 30min));
    EXPECT_EQ(twice.earlier->offset_seconds, 7200);
    EXPECT_EQ(twice.later->instant, TimePoint(sys_days(2026y / October / 25) + 1h + 30min));
    EXPECT_EQ(twice.later->offset_seconds, 3600);
    EXPECT_EQ(fdn::offset_rfc3339(twice.earlier->instant, twice.earlier->offset_seconds), "2026-10-25T02:30:00+02:00");

    // Not a date at all.
    EXPECT_EQ(fdn::resolve_local_time({2026, 2, 30, 12, 0, 0}).kind, Kind::skipped);
    EXPECT_EQ(fdn::resolve_local_time({2026, 1, 5, 24, 0, 0}).kind, Kind::skipped);

    // Southern hemisphere rules: the overlap lies in April.
    use("AEST-10AEDT,M10.1.0,M4.1.0/3");
    // Summer time ends on the first Sunday of April at 03:00, which repeats 02:30, and starts on
    // the first Sunday of October at the default 02:00, which skips it.
    EXPECT_EQ(fdn::resolve_local_time({2026, 4, 5, 2, 30, 0}).kind, Kind::repeated);
    EXPECT_EQ(fdn::resolve_local_time({2026, 10, 4, 2, 30, 0}).kind, Kind::skipped);
}

}  // namespace
