#pragma once
// The activation loop: the thread that turns each activation the session broker queued (a second
// start, an adopted sign-in, a page's request) into work of the running shell, one every 50 ms at
// most, never waiting for that work.
#include <memory>

#include "commands/dispatcher.hpp"
#include "desktop_helpers/shell_tasks.hpp"

namespace lwcore {

// The loop's body: home and workflow files and links start their tasks on the blocking pool, Sharing
// opens (in the background for `background` messages, which show nothing); links go to the services'
// link dispatcher. Ends, after the log line
// "session broker activation loop stopped: session broker activation channel disconnected", once the
// broker has stopped; a shell without a broker polls for its whole life.
void run_activation_loop(ShellTasks app, std::shared_ptr<const ShellServices> services);

// Starts run_activation_loop on a thread of its own, which the process ends with.
fdn::Result<void> start_activation_loop(ShellTasks app, std::shared_ptr<const ShellServices> services);

}  // namespace lwcore
