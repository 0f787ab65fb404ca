/*
 * Forms run ids and time texts, and writes a run's record and its event log. finalize_run_record
 * reads run.json, changes it in memory and hands it to write_run_record, which replaces the file;
 * append_run_event only adds a line. Both mark what they write as coming from the control plane,
 * and neither tells its caller about a failure.
 */
#include "runs/run_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "foundation/fs.hpp"
#include "foundation/time.hpp"
#include "service_core/file_bounds.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::string_view kControlPlane = "control-plane";

}  // namespace

std::string make_run_id(Instant now, std::uint32_t process_id, std::uint32_t attempt) {
    const fdn::CivilTime c = fdn::civil_at(now);
    const auto since_epoch = now.time_since_epoch();
    std::uint32_t suffix = process_id;
    if (since_epoch.count() >= 0) {
        const auto micros = static_cast<std::uint32_t>(since_epoch.count() % 1'000'000'000 / 1000);
        // Process id 0x1234 at 500000 microseconds: the low 16 bits are 0xa120, so the suffix is
        // "b314", and attempt 1 gives "b315". Higher bits of the process id stay as they are, so a
        // larger id gives more than four digits.
        suffix ^= (micros + attempt) & 0xFFFFu;
    } else {
        suffix ^= attempt & 0xFFFFu;
    }
    char text[64];
    std::snprintf(text, sizeof text, "run_%04d%02d%02dT%02d%02d%02dZ_%04x", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, suffix);
    return text;
}

std::string run_time_text(Instant t) { return fdn::utc_offset_rfc3339(t); }

bool is_terminal_status(const json::Value* status) {
    // A null pointer, as for a record without a status, counts as not ended.
    if (!status || !status->is_string()) return false;
    const std::string& s = status->as_string();
    return s == "completed" || s == "failed" || s == "cancelled" || s == "timed_out";
}

void write_run_record(const fs::path& run_dir, const json::Value& record) {
    (void)fdn::replace_file((run_dir / "run.json").native(), json::to_indented(record));
}

void finalize_run_record(const Clock& clock, const fs::path& run_dir, std::string_view status,
                         const std::optional<std::string>& error, const std::optional<std::string>& error_code) {
    json::Value record = json::Value::object();
    if (auto text = fdn::read_regular_file((run_dir / "run.json").native(), kRunRecordBound)) {
        if (auto parsed = json::parse_value(*text)) record = std::move(*parsed);
    }
    if (record.is_object()) {
        // The first terminal status wins: the file is left untouched, with the end time and error
        // it already has.
        if (is_terminal_status(record.find("status"))) return;
        record.set("status", status);
        record.set("endedAt", run_time_text(clock.now()));
        record.set("terminatedBy", kControlPlane);
        if (error) record.set("error", *error);
        if (error_code) record.set("errorCode", *error_code);
    }
    write_run_record(run_dir, record);
}

void append_run_event(const Clock& clock, const fs::path& run_dir, std::string_view event,
                      const EventMembers& members) {
    json::Value line = json::Value::object();
    line.set("event", event);
    line.set("ts", run_time_text(clock.now()));
    line.set("source", kControlPlane);
    for (const auto& [name, value] : members) line.set(name, value);
    std::string text = json::to_compact(line);
    // The line feed joins the same buffer so that the single write below carries the complete
    // line.
    text.push_back('\n');

    // Without waiting, and only to a regular file: opening a FIFO for writing would wait for a
    // reader, and a write to one whose reader stopped reading would wait for good.
    const int fd =
        ::open((run_dir / "events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    // A FIFO without a reader already fails here, because a non-blocking open for writing refuses
    // it.
    if (fd < 0) return;
    struct stat st {};
    // Tests the opened descriptor and not the path, so the file checked is the very one written
    // to.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    // One write: with O_APPEND the line lands whole after whatever the runner appended.
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

}  // namespace rediru
