#pragma once
// The tray agent's files in the user's Rovoze folder (~/.rovoze), which outside programs write and read
// too, and the test whether a process id names a running shell.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/environment.hpp"

namespace lwcore {

// The most that is read of a tray agent file (or a process's stat line); a longer file counts as
// unreadable.
inline constexpr std::size_t kOutsideFileLimit = 64 * 1024;

// $HOME/.rovoze, else $USERPROFILE/.rovoze, else ./.rovoze (empty values count as unset).
std::filesystem::path tray_agent_dir(const platform::Environment& env);
// A file of that folder as outside programs leave it: a regular file of at most kOutsideFileLimit
// bytes, read without waiting. A folder, FIFO or device in its place, or a longer file, is no file.
std::optional<std::string> read_tray_file(const std::filesystem::path& path);
// The member `trayOnly` of tray-agent.json when it is a boolean; false for anything else.
bool read_tray_only(const std::filesystem::path& dir);
// Deletes tray-agent.json (a missing file is fine).
void remove_tray_agent_record(const std::filesystem::path& dir);

// The file name of this program's executable ("lumenweaver-core" when it cannot be told).
std::string own_image_name();
// True when the process exists, is not a zombie, and its executable has this program's file name
// (compared without ASCII letter case; a ".exe" ending is ignored).
bool is_core_process_alive(std::uint32_t pid, std::string_view image_name = {});

}  // namespace lwcore
