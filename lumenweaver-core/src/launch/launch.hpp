#pragma once
// The desktop start: forward to a running shell, the single-instance lock, the bootstrap, the
// desktop application and its event loop, run events and every way out. The shell core hands in its
// own parts (bootstrap, services, broker, log, start-up hook) so that this file owns only the launch.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "foundation/error.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_gtk.hpp"
#include "platform/environment.hpp"

namespace lwcore {

struct DesktopLaunch {
    // The command-line arguments after the program name, all of them.
    std::vector<std::string> args;
    // Where the launch reads its variables: the home of the tray agent files, LW_DESKTOP ("headless"
    // chooses the headless desktop) and LW_HEADLESS_CONTROL.
    platform::Environment environment = platform::Environment::process();
    // The full bootstrap (which starts the session broker); its error text is shown to the user.
    std::function<fdn::Result<void>()> bootstrap;
    // Where the web views keep their storage and caches, asked once the bootstrap succeeded; none or
    // absent: the web engine's default folders.
    std::function<std::optional<WebStorageFolders>()> web_storage;
    // Builds the shell's command dispatcher once the bootstrap has run; without it every command of
    // the shell is unknown ("Command {} not found").
    std::function<InvokeHandler()> make_dispatcher;
    // The supervisor's part of the shell-exit shutdown: stop the services this shell started and
    // run the pack directory pass. The tray agent files are removed here afterwards.
    std::function<void()> stop_services;
    // Stops the session broker when the bootstrap started one.
    std::function<void()> stop_session_broker;
    // Installs a downloaded update held for exit. Fails when the install failed before the hand-over
    // (the hand-over itself ends the process); succeeds when no update is held.
    std::function<fdn::Result<void>()> install_held_update;
    // One line into the shell log.
    std::function<void(std::string_view)> log;
    // The fatal start-up error ("[lumenweaver-core] {title}: {text}" and a dialog).
    std::function<void(std::string_view title, std::string_view text)> show_start_error;
    // Starts the resident packs' task (it returns at once when the shell is not packaged); run once
    // the start-up set-up succeeded.
    std::function<void()> start_resident_packs;
    // The start-up hook, run once when the event loop is ready; when absent, a minimal start-up
    // puts up the tray and menus and opens the home window.
    std::function<fdn::Result<void>(Desktop&)> setup_shell;
};

// Starts the thread that handles SIGINT, SIGTERM and SIGHUP (the signal handler only wakes it): the
// shutdown runs, then the process ends with 130 for SIGINT and SIGTERM, 129 for SIGHUP. Ignores
// SIGPIPE. Idempotent.
void start_shutdown_signal_thread();

// Runs the desktop start to its end and returns the process exit code.
int run_desktop_launch(DesktopLaunch launch);

// The run-event handler: a window-close exit request is prevented, an explicit one goes ahead;
// the exit installs a held update, shuts the shell down and stops the broker.
void on_run_event(Desktop& desktop, RunEvent& event, const DesktopLaunch& launch);

// Stops the supervised services and removes tray-agent.json, and tray-agent.lock while it is still
// this shell's; once per process.
void shutdown_on_shell_exit(const DesktopLaunch& launch);

// The process-wide application handle: null until the application is built.
Desktop* application_handle();

}  // namespace lwcore
