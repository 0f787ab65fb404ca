#pragma once
// The single-instance lock and the tray agent's files under ~/.rovoze.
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
// The member `trayOnly` of tray-agent.json when it is a boolean; false for anything else.
bool read_tray_only(const std::filesystem::path& dir);
// The process id in the lock text: trimmed, an optional "+", decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);
std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& dir);
// Writes "<pid>\n" to tray-agent.lock, creating or replacing it; false when it cannot be written.
bool write_lock(const std::filesystem::path& dir, std::uint32_t pid);
// Deletes tray-agent.json and tray-agent.lock (missing files are fine).
void remove_tray_agent_files(const std::filesystem::path& dir);

// The file name of this program's executable ("lumenweaver-core" when it cannot be told).
std::string own_image_name();
// True when the process exists, is not a zombie, and its executable has this program's file name
// (compared without ASCII letter case; a ".exe" ending is ignored).
bool is_core_process_alive(std::uint32_t pid, std::string_view image_name = {});

}  // namespace lwcore
