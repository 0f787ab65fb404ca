#pragma once
// The shell log: every line "[<UTC time>] <message>" goes to standard error and, once the
// application exists, is appended to `logs/core.log` in the data folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell_log/time_text.hpp"

namespace lwcore {

// Never fails towards its caller; callable from any thread at any time.
void append_core_log(std::string_view message);

// Whether the desktop application exists yet (its process-wide handle is set).
using ApplicationExists = bool (*)();

// Names the log root once per process (later calls change nothing): the state's data folder. Lines
// are appended to <data dir>/logs/core.log from then on, and, when `app_exists` is given, only while
// it answers true; before that they go to standard error only.
void attach_core_log_file(const std::filesystem::path& data_dir, ApplicationExists app_exists = nullptr);

// The line a pack installer logs after a store slot was put in place: a shared slot (its name begins
// with "_") is merged into, any other is installed whole.
std::string pack_event_text(std::string_view slot, std::uint64_t added, std::uint64_t kept, std::string_view pack_id);
void log_pack_event(std::string_view slot, std::uint64_t added, std::uint64_t kept, std::string_view pack_id);

// "[<utc_rfc3339 whole seconds>] <message>\n"
std::string format_core_log_line(SysNanos time, std::string_view message);

}  // namespace lwcore
