/*
 * Passes the shell's time texts and clock on to the foundation's time functions, translating the
 * format choice and the result type.
 */
#include "shell_log/time_text.hpp"

namespace lwcore {

std::string utc_rfc3339(SysNanos time, SecondsFormat format) {
    return fdn::utc_rfc3339(time, format == SecondsFormat::Secs ? fdn::SecondsForm::whole : fdn::SecondsForm::millis);
}

std::string offset_rfc3339(SysNanos time, int offset_seconds) { return fdn::offset_rfc3339(time, offset_seconds); }

std::string local_rfc3339(SysNanos time) { return fdn::local_rfc3339(time); }

SysNanos now_utc() { return fdn::now(); }

std::optional<OffsetDateTime> local_datetime_with_offset(const fdn::CivilTime& local) {
    const fdn::LocalResolution r = fdn::resolve_local_time(local);
    // The kind is tested as well as the value, so a skipped time gives none even if the resolution
    // carries an earlier instant.
    if (r.kind == fdn::LocalResolution::Kind::skipped || !r.earlier) return std::nullopt;
    return OffsetDateTime{r.earlier->instant, r.earlier->offset_seconds};
}

}  // namespace lwcore
