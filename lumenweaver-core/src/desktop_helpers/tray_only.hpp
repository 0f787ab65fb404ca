#pragma once
// Tray-only mode: the shell runs as the tray agent alone and opens no first window. The link scheme's
// handler entry and the login start ask for it with "--tray-only".
#include <span>
#include <string>

#include "platform/environment.hpp"

namespace lwcore {

// True when LUMENWEAVER_TRAY_ONLY is set (an empty value too), else when an argument of the
// command line (the program path included) is exactly "--tray-only" or "--tray", byte for byte.
bool tray_only_requested(const platform::Environment& env, std::span<const std::string> command_line);

}  // namespace lwcore
