#pragma once
// The desktop path of the entry: what runs when the command line holds no command-line word.
#include "main/command_line.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// Forwarding to a running shell, the single-instance lock, the full bootstrap, the desktop
// application and its event loop. Returns the process exit code.
int run_desktop_start(const CommandLine& command_line, const platform::Environment& env);

}  // namespace lwcore
