/*
 * Decides tray-only mode from the environment first: a set variable settles it without a look at
 * the command line.
 */
#include "desktop_helpers/tray_only.hpp"

#include <algorithm>

namespace lwcore {

bool tray_only_requested(const platform::Environment& env, std::span<const std::string> command_line) {
    if (env.raw("LUMENWEAVER_TRAY_ONLY")) return true;
    return std::any_of(command_line.begin(), command_line.end(),
                       [](const std::string& arg) { return arg == "--tray-only" || arg == "--tray"; });
}

}  // namespace lwcore
