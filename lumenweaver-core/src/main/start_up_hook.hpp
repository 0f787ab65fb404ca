#pragma once
// The shell's start-up hook: everything the running shell needs besides its windows, put up once on
// the loop thread when the event loop is ready: the menu bar and its handler, the tray, the link
// scheme, the first tray heartbeat, the links and the workflow file given on the command line, the
// background loops and tasks, and last the first window of the install profile (none tray-only).
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "platform/environment.hpp"
#include "tray/tray_agent.hpp"

namespace lwcore {

// The start-up's signal: raised once, at the end of a successful setup_shell; a wait that begins
// after it was raised ends at once.
class StartSignal {
public:
    void raise();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable raised_cv_;
    bool raised_ = false;
};

struct ShellStart {
    // The whole command line, the program path first.
    std::vector<std::string> command_line;
    std::shared_ptr<const ShellServices> services;
    // The shell's tray heartbeat, which the shell's exit stops.
    std::shared_ptr<TrayHeartbeat> heartbeat;
    // What the start-up's background threads wait for; they keep it as long as they run.
    std::shared_ptr<StartSignal> started = std::make_shared<StartSignal>();
};

// Runs once per process on the loop thread, with the shell's tasks (the menus' handlers keep them).
// A menu, tray or thread that cannot be made fails it, and no later step runs; a first window that
// cannot open is reported by its opener and does not. Raises start.started at its end.
fdn::Result<void> setup_shell(std::shared_ptr<const ShellTasks> tasks, const ShellStart& start);

// The background update check of a packaged shell, on a thread of its own: once `started` is raised,
// waits 10 s, then checks (run_update_check, not interactive) and waits 4 h after each check ends
// (each wait scaled in `env`), for the life of the process. Never returns.
[[noreturn]] void periodic_update_check(ShellTasks app, std::shared_ptr<UpdaterManager> updater,
                                        platform::Environment env, std::shared_ptr<StartSignal> started);

// A wait of the update check scaled by LW_UPDATE_CHECK_TIME_SCALE (a number above 0 and at most 1,
// for tests), unchanged otherwise.
std::chrono::milliseconds update_check_wait(std::chrono::milliseconds wait, const platform::Environment& env);

}  // namespace lwcore
