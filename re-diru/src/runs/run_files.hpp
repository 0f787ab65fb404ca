#pragma once
// A run's folder and what the service writes into it: the run id, the run record "run.json" and
// the event log "events.jsonl". The runner writes both files too, without coordination; the
// service carries every member it does not set along unchanged.
//
// Every writer here ignores its own failures: a run's outcome is decided whether or not its files
// could take it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/json.hpp"
#include "service_core/clock.hpp"

namespace rediru {

// "run_" + the UTC time as %Y%m%dT%H%M%SZ + "_" + at least four lower-case hex digits: the
// process id combined by exclusive or with the low 16 bits of the time's microseconds within the
// second (the process id alone before 1970). `attempt` n > 0 forms the n-th other id of the same
// second, taking the microseconds n further on.
std::string make_run_id(Instant now, std::uint32_t process_id, std::uint32_t attempt = 0);

// UTC RFC 3339 with "+00:00" and a fraction only when it is not zero.
std::string run_time_text(Instant t);

// A JSON string equal to "completed", "failed", "cancelled" or "timed_out".
bool is_terminal_status(const fdn::json::Value* status);

// The run record's file form: indented by two spaces, no final line feed. The file is replaced
// atomically, so a reader never sees it empty or half written.
void write_run_record(const std::filesystem::path& run_dir, const fdn::json::Value& record);

// Ends the record at `status` unless it already holds a terminal status: sets status, endedAt,
// terminatedBy "control-plane" and, when given, error and errorCode. A record that cannot be read
// or parsed starts as an empty object; valid JSON other than an object is written back unchanged.
void finalize_run_record(const Clock& clock, const std::filesystem::path& run_dir, std::string_view status,
                         const std::optional<std::string>& error, const std::optional<std::string>& error_code);

// Appends one compact line {"event","source":"control-plane","ts", ...members} to events.jsonl
// (created when missing; the run folder is never created).
using EventMembers = std::vector<std::pair<std::string, fdn::json::Value>>;
void append_run_event(const Clock& clock, const std::filesystem::path& run_dir, std::string_view event,
                      const EventMembers& members = {});

}  // namespace rediru
