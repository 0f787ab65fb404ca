#pragma once
// The desktop start: forward to a running shell, the single-instance lock, the bootstrap, the
// desktop application and its event loop, run events and every way out. The shell core hands in its
// own parts (bootstrap, services, broker, log) so that this folder owns only the launch, and the
// entry makes the one ShellLifetime that holds it for the life of the process.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "foundation/error.hpp"
#include "launch/instance_lock.hpp"
#include "platform/desktop.hpp"
#include "platform/desktop_gtk.hpp"
#include "platform/environment.hpp"
#include "tray/tray_agent.hpp"

namespace lwcore {

struct DesktopLaunch {
    // The command-line arguments after the program name, all of them.
    std::vector<std::string> args;
    // The environment the entry read: the home of the tray agent files, LW_DESKTOP ("headless"
    // chooses the headless desktop), LW_HEADLESS_CONTROL and LW_HEADLESS_APPLIED.
    platform::Environment environment;
    // The full bootstrap (which starts the session broker); its error text is shown to the user.
    std::function<fdn::Result<void>()> bootstrap;
    // Where the web views keep their storage and caches, asked once the bootstrap succeeded; none or
    // absent: the web engine's default folders.
    std::function<std::optional<WebStorageFolders>()> web_storage;
    // Builds the shell's command dispatcher once the bootstrap has run; without it every command of
    // the shell is unknown ("Command {} not found").
    std::function<InvokeHandler()> make_dispatcher;
    // Runs once the application exists, before its event loop: the shell log writes its file from
    // then on.
    std::function<void()> application_built;
    // The supervisor's part of the shell-exit shutdown: stop the services this shell started and
    // run the pack directory pass. The heartbeat stops afterwards.
    std::function<void()> stop_services;
    // The shell's tray heartbeat, which the shell-exit shutdown stops: its stop ends the beats, then
    // removes the record tray-agent.json, so that no beat puts it back. Absent: the lifetime makes one
    // over `environment` that never beats, and the exit still removes the record.
    std::shared_ptr<TrayHeartbeat> heartbeat;
    // Stops the session broker when the bootstrap started one.
    std::function<void()> stop_session_broker;
    // Installs a downloaded update held for exit. Fails when the install failed before the hand-over
    // (the hand-over itself ends the process); succeeds when no update is held.
    std::function<fdn::Result<void>()> install_held_update;
    // One line into the shell log.
    std::function<void(std::string_view)> log;
    // The fatal start-up error ("[lumenweaver-core] {title}: {text}" and a dialog).
    std::function<void(std::string_view title, std::string_view text)> show_start_error;
    // The shell's start-up hook on the loop thread once the event loop is ready (menus, tray,
    // background work, the first window); absent: nothing. A failure ends the shell with exit code 1.
    std::function<fdn::Result<void>(Desktop&)> setup_shell;
};

// The one owner of a desktop shell's lifetime, made by the entry and alive until the process ends:
// the instance lock, the desktop, the once-only shutdown and broker stop, and the watch over the
// shutdown signals. Nothing of it lives at namespace scope; the signal path reaches it only through
// end_on_signal.
class ShellLifetime {
public:
    explicit ShellLifetime(DesktopLaunch launch);
    // Stops watching the signals (waiting for a shutdown they started, which ends the process).
    ~ShellLifetime();
    ShellLifetime(const ShellLifetime&) = delete;
    ShellLifetime& operator=(const ShellLifetime&) = delete;

    // Runs the desktop start to its end and returns the process exit code; called once. SIGINT,
    // SIGTERM and SIGHUP are watched from its first step on, and SIGPIPE is ignored.
    int run();

    // The signal path's one hook, called on the signal watcher's thread when SIGINT, SIGTERM or
    // SIGHUP arrives: once the application exists, the shell-exit shutdown and the broker stop run
    // (each at most once, whichever way out comes first); then the process ends with 130 for SIGINT
    // and SIGTERM, 129 for SIGHUP.
    [[noreturn]] void end_on_signal(int signal);

    // The shell ends so that an installed release can take this process's place: the shell-exit
    // shutdown and the broker stop, each at most once whichever way out comes first. Any thread.
    void end_for_restart();

    // Null until the application is built.
    Desktop* application() const { return application_.load(); }

private:
    struct SignalWatch;

    void watch_signals();
    // A window-close exit request is prevented, an explicit one goes ahead; the exit installs a held
    // update, shuts the shell down and stops the broker.
    void on_run_event(RunEvent& event);
    // Stops the supervised services and removes tray-agent.json, and tray-agent.lock while it is
    // still this shell's.
    void shutdown_on_shell_exit();
    void stop_broker();
    void write_log(std::string_view line) const;

    const DesktopLaunch launch_;
    // Held from the lock step to the end of the process.
    InstanceLock lock_;
    std::unique_ptr<Desktop> desktop_;
    std::atomic<Desktop*> application_{nullptr};
    std::once_flag shutdown_once_;
    std::once_flag broker_once_;
    std::unique_ptr<SignalWatch> signals_;
};

}  // namespace lwcore
