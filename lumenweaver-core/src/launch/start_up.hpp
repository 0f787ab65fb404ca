#pragma once
// The shell's start-up hook: what the shell puts up once its event loop is ready. The shell's own
// start-up (activation loop, tray agent, menus, the pages it opens) grows here; until then it puts up
// the tray and menus with "open home" and "quit", and the home window unless the shell starts
// tray-only.
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "platform/desktop.hpp"

namespace lwcore {

// What the start-up works from.
struct StartUp {
    // The command-line arguments after the program name.
    const std::vector<std::string>& args;
};

// Runs once on the loop thread when the event loop is ready; a failure ends the shell with exit code 1.
fdn::Result<void> start_up_shell(Desktop& desktop, const StartUp& start);

}  // namespace lwcore
