#pragma once
// The shell log: every line "[<UTC time>] <message>" goes to standard error and, once the
// application exists, is appended to `logs/core.log` in the data folder.
#include <filesystem>
#include <string>
#include <string_view>

#include "main/time_text.hpp"

namespace lwcore {

// Never fails towards its caller; callable from any thread at any time.
void append_core_log(std::string_view message);

// Called once, when the process-wide application handle is published, with the state's data folder;
// later calls change nothing. Before it, lines go to standard error only.
void attach_core_log_file(const std::filesystem::path& data_dir);

// "[<utc_rfc3339 whole seconds>] <message>\n"
std::string format_core_log_line(SysNanos time, std::string_view message);

}  // namespace lwcore
