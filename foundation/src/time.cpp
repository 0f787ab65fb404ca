/*
 * Turns nanosecond time points into civil fields and RFC 3339 text, and reads such text and local
 * clock readings back into instants. The formatters split an instant with one shared routine, then
 * append date, fraction and offset in text order, while the parser walks the text once from left
 * to right and refuses it at the first mismatch. Local time comes from the C library's
 * process-wide zone, so the public local functions call tzset before any offset lookup. Seconds
 * too large for a nanosecond count are clamped to the ends of the range.
 */
#include "foundation/time.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

namespace fdn {

namespace {

using namespace std::chrono;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a valid proleptic Gregorian date.
std::int64_t days_from_civil(int y, int m, int d) {
    return sys_days(year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d))).time_since_epoch().count();
}

// The range checks run before the casts because chrono's month and day are only specified for
// small unsigned values. ok() then refuses what depends on the month and year, such as 31 April or
// 29 February 2023.
bool valid_date(int y, int m, int d) {
    return m >= 1 && m <= 12 && d >= 1 && d <= 31 &&
           (year(y) / month(static_cast<unsigned>(m)) / day(static_cast<unsigned>(d))).ok();
}

// Rounds towards the past: half a second before the epoch gives -1, where a plain cast would give
// 0.
std::int64_t floor_seconds(TimePoint t) { return floor<seconds>(t).time_since_epoch().count(); }

TimePoint clamp_to_time_point(std::int64_t secs, std::uint32_t nanos) {
    // The limits stop one second short of the quotient, at 9223372035 and -9223372035, so that
    // adding up to 999999999 nanoseconds after the multiplication cannot overflow.
    constexpr std::int64_t max_secs = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
    constexpr std::int64_t min_secs = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond + 1;
    if (secs > max_secs) return TimePoint::max();
    if (secs < min_secs) return TimePoint::min();
    return TimePoint(nanoseconds(secs * kNanosPerSecond + nanos));
}

// "YYYY-MM-DDTHH:MM:SS" for the civil time.
void put_date_time(std::string& out, const CivilTime& c) {
    // Nanosecond time points keep the year to four digits, so the text is 19 characters and n
    // stays within the buffer.
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
    out.append(buf, static_cast<std::size_t>(n));
}

// The fraction in the fewest of 0, 3, 6 or 9 digits that hold it exactly.
void put_adaptive_fraction(std::string& out, std::uint32_t ns) {
    if (ns == 0) return;
    char buf[16];
    int n;
    // Tests the coarsest unit first: 500000000 gives ".500", 1500000 gives ".001500" and 1 gives
    // ".000000001".
    if (ns % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03u", ns / 1'000'000);
    else if (ns % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06u", ns / 1'000);
    else n = std::snprintf(buf, sizeof buf, ".%09u", ns);
    out.append(buf, static_cast<std::size_t>(n));
}

void put_offset(std::string& out, int offset_seconds) {
    // The sign is taken apart from the number because -1800 / 3600 is 0, which would lose the
    // minus of "-00:30".
    char sign = offset_seconds < 0 ? '-' : '+';
    int a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, a / 3600, (a / 60) % 60);
    out.append(buf, static_cast<std::size_t>(n));
}

// A read position that moves only when a read succeeds, so a caller can try alternatives in turn
// at the same place, as with 'T', 't' and a space. It views the text and does not own it.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool digits(int count, int& value) {
        if (i + static_cast<std::size_t>(count) > s.size()) return false;
        value = 0;
        for (int k = 0; k < count; ++k) {
            char c = s[i + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        i += static_cast<std::size_t>(count);
        return true;
    }
    bool literal(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool done() const { return i == s.size(); }
};

// Seconds east of UTC in the local zone at that instant, or 0 when the C library cannot convert
// it. localtime_r need not reread the zone setting, so callers run tzset first.
int offset_of_local_tm(std::int64_t secs) {
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    if (!::localtime_r(&tt, &tm)) return 0;
    return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

TimePoint now() { return time_point_cast<nanoseconds>(system_clock::now()); }

CivilTime civil_at(TimePoint t, int offset_seconds) {
    // Whole seconds and the nanoseconds past them, floored, in plain integers: the time point's own
    // arithmetic overflows within a day of its range's ends, where clamped outside times land.
    const std::int64_t count = t.time_since_epoch().count();
    std::int64_t secs = count / kNanosPerSecond;
    std::int64_t ns = count % kNanosPerSecond;
    // Division truncates towards zero, so instants before 1970 need a borrow: -1 ns splits into 0
    // and -1, then becomes second -1 with 999999999 ns.
    if (ns < 0) {
        ns += kNanosPerSecond;
        --secs;
    }
    secs += offset_seconds;
    std::int64_t day_number = secs / 86400;
    std::int64_t in_day = secs % 86400;
    // The same borrow for days: second -1 becomes day -1 and 86399 s, which is 23:59:59 on
    // 1969-12-31.
    if (in_day < 0) {
        in_day += 86400;
        --day_number;
    }
    year_month_day ymd{sys_days(days(day_number))};
    CivilTime c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    c.nanosecond = static_cast<std::uint32_t>(ns);
    c.hour = static_cast<int>(in_day / 3600);
    c.minute = static_cast<int>((in_day / 60) % 60);
    c.second = static_cast<int>(in_day % 60);
    return c;
}

std::string utc_rfc3339(TimePoint t, SecondsForm form) {
    CivilTime c = civil_at(t, 0);
    std::string out;
    out.reserve(24);
    put_date_time(out, c);
    if (form == SecondsForm::millis) {
        char buf[8];
        // Cuts rather than rounds, so 999999999 ns gives ".999" and never carries into the
        // seconds.
        int n = std::snprintf(buf, sizeof buf, ".%03u", c.nanosecond / 1'000'000);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out.push_back('Z');
    return out;
}

std::string offset_rfc3339(TimePoint t, int offset_seconds) {
    CivilTime c = civil_at(t, offset_seconds);
    std::string out;
    out.reserve(35);
    put_date_time(out, c);
    put_adaptive_fraction(out, c.nanosecond);
    put_offset(out, offset_seconds);
    return out;
}

std::string utc_offset_rfc3339(TimePoint t) { return offset_rfc3339(t, 0); }

std::string local_rfc3339(TimePoint t) { return offset_rfc3339(t, local_offset_at(t)); }

Result<ParsedTime> parse_rfc3339(std::string_view text) {
    auto bad = [&] { return fail("not an RFC 3339 date-time: \"" + std::string(text) + "\""); };
    Cursor c{text};
    int y, mo, d, h, mi, s;
    if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d)) return bad();
    if (!(c.literal('T') || c.literal('t') || c.literal(' '))) return bad();
    if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, mi) || !c.literal(':') || !c.digits(2, s)) return bad();
    // Second 60 is let through for leap seconds; the sum below turns 23:59:60 into 00:00:00 of the
    // next day.
    if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 60) return bad();

    std::uint32_t nanos = 0;
    if (c.literal('.')) {
        int count = 0;
        while (c.i < text.size() && text[c.i] >= '0' && text[c.i] <= '9') {
            // Digits past the ninth are read but dropped without rounding, which also keeps the
            // value within 32 bits.
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[c.i] - '0');
            ++count;
            ++c.i;
        }
        if (count == 0) return bad();
        // Scales a short fraction to nanoseconds: ".25" is read as 25 and multiplied by ten seven
        // times, giving 250000000.
        for (int k = count; k < 9; ++k) nanos *= 10;
    }

    int offset = 0;
    if (c.literal('Z') || c.literal('z')) {
        offset = 0;
    } else {
        int sign = 0;
        if (c.literal('+')) sign = 1;
        else if (c.literal('-')) sign = -1;
        else return bad();
        int oh, om;
        if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59) return bad();
        offset = sign * (oh * 3600 + om * 60);
    }
    if (!c.done()) return bad();

    ParsedTime p;
    // The offset is local time minus UTC, so it is subtracted: 1970-01-01T01:00:00+01:00 gives
    // 3600 - 3600 = 0. This count stays exact for years such as 9999, where the instant below is
    // clamped.
    p.unix_seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
    p.nanosecond = nanos;
    p.offset_seconds = offset;
    p.instant = clamp_to_time_point(p.unix_seconds, nanos);
    return p;
}

// Negative when `later` is in fact the earlier one; empty when the difference does not fit in 64
// bits, as between the two ends of the range.
std::optional<nanoseconds> checked_span(TimePoint earlier, TimePoint later) {
    std::int64_t span = 0;
    if (__builtin_sub_overflow(later.time_since_epoch().count(), earlier.time_since_epoch().count(), &span))
        return std::nullopt;
    return nanoseconds(span);
}

TimePoint clamped_time_point(std::int64_t unix_seconds, std::uint32_t nanosecond) {
    return clamp_to_time_point(unix_seconds, nanosecond);
}

int local_offset_at(TimePoint t) {
    ::tzset();
    return offset_of_local_tm(floor_seconds(t));
}

CivilTime local_civil(TimePoint t) { return civil_at(t, local_offset_at(t)); }

// Gathers instants that might show this local time, then keeps those that really do. One match is
// unique, more are repeated, and an invalid reading or one the clock skips returns the default
// result.
LocalResolution resolve_local_time(const CivilTime& local) {
    LocalResolution none;
    if (!valid_date(local.year, local.month, local.day) || local.hour < 0 || local.hour > 23 || local.minute < 0 ||
        local.minute > 59 || local.second < 0 || local.second > 59 || local.nanosecond >= kNanosPerSecond)
        return none;
    ::tzset();

    // The local clock read as if it were UTC; an instant shows it when instant + offset(instant) == naive.
    const std::int64_t naive =
        days_from_civil(local.year, local.month, local.day) * 86400 + local.hour * 3600 + local.minute * 60 + local.second;

    std::vector<std::int64_t> candidates;
    // mktime with each daylight-saving state finds the instants on either side of a DST change.
    for (int isdst : {0, 1, -1}) {
        // Built afresh on each turn because mktime rewrites the fields it is given.
        std::tm tm{};
        tm.tm_year = local.year - 1900;
        tm.tm_mon = local.month - 1;
        tm.tm_mday = local.day;
        tm.tm_hour = local.hour;
        tm.tm_min = local.minute;
        tm.tm_sec = local.second;
        tm.tm_isdst = isdst;
        std::time_t r = std::mktime(&tm);
        // -1 is also a real instant (1969-12-31T23:59:59Z); the offset probes below cover it.
        if (r != static_cast<std::time_t>(-1)) candidates.push_back(static_cast<std::int64_t>(r));
    }
    // Offsets in force around that day also cover changes of standard time that keep the DST flag.
    for (std::int64_t probe : {naive - 86400, naive, naive + 86400}) candidates.push_back(naive - offset_of_local_tm(probe));

    std::vector<LocalInstant> found;
    // Sorting puts the earliest match first and the latest last. Duplicates must go, since the
    // guesses often agree and a unique time would otherwise count as repeated.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (std::int64_t instant : candidates) {
        int off = offset_of_local_tm(instant);
        // Drops wrong guesses. If the clock jumps from 02:00 to 03:00 as the offset goes from 3600
        // to 7200, then 02:30 yields 00:30 and 01:30 UTC, which show 01:30 and 03:30, so neither
        // stays. When it falls back instead, both guesses match.
        if (instant + off != naive) continue;
        found.push_back(LocalInstant{clamp_to_time_point(instant, local.nanosecond), off});
    }
    if (found.empty()) return none;
    LocalResolution r;
    r.earlier = found.front();
    r.later = found.back();
    r.kind = found.size() == 1 ? LocalResolution::Kind::unique : LocalResolution::Kind::repeated;
    return r;
}

}  // namespace fdn
