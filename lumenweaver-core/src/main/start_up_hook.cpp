/*
 * Brings the shell up in a fixed order and runs the repeating update check behind it. setup_shell
 * installs the handlers and menus, deals with the command line, starts the background threads and
 * then opens the first window. A step wrapped in TRY returns its error at once, and what earlier
 * steps set up stays in place. The detached threads get copies of the handles they use, and the
 * update thread is held back by a StartSignal raised as the last step.
 */
#include "main/start_up_hook.hpp"

#include <functional>
#include <system_error>
#include <thread>

#include "desktop_helpers/tray_only.hpp"
#include "desktop_helpers/window_helpers.hpp"
#include "main/activation_loop.hpp"
#include "main/link_scheme.hpp"
#include "main/shell_links.hpp"
#include "main/shell_menus.hpp"
#include "session_broker/shell_activation.hpp"
#include "sharing/sharing_window.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/pack_works.hpp"
#include "tray/tray_agent.hpp"
#include "tray/tray_intents.hpp"
#include "updater/updater.hpp"
#include "windows/flow_file.hpp"
#include "windows/window_lifecycle.hpp"

namespace lwcore {

namespace {

constexpr auto kFirstUpdateCheck = std::chrono::seconds(10);
constexpr auto kUpdateCheckPeriod = std::chrono::seconds(14'400);

// A detached thread of the start-up; one that cannot be made fails the start.
fdn::Result<void> start_thread(std::string_view what, std::function<void()> body) {
    // std::thread reports a lack of resources by throwing, which becomes a result that TRY can
    // pass on. A detached thread cannot be joined, so the body must own everything it uses.
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        return fdn::fail("cannot start the " + std::string(what) + ": " + e.what());
    }
    return {};
}

void open_first_window(const ShellTasks& app, const ShellServices& services, const std::string& first_run) {
    // "home-and-sharing" passes both tests and opens Home first. A value that matches neither test
    // opens nothing.
    if (first_run == "home" || first_run == "home-and-sharing") open_home(app);
    if (first_run == "home-and-sharing" || first_run == "sharing")
        open_sharing_once(app, services.sharing, SharingOpenMode::Normal);
}

}  // namespace

void StartSignal::raise() {
    {
        // The flag changes under the mutex, so a waiter cannot miss it between testing it and
        // going to sleep. It is never lowered again.
        std::lock_guard lock(mutex_);
        raised_ = true;
    }
    raised_cv_.notify_all();
}

void StartSignal::wait() {
    std::unique_lock lock(mutex_);
    // The predicate handles both a raise that came before the wait and a spurious wake-up.
    raised_cv_.wait(lock, [&] { return raised_; });
}

std::chrono::milliseconds update_check_wait(std::chrono::milliseconds wait, const platform::Environment& env) {
    // With a scale of 0.01, for example, the first wait of 10 s becomes 100 ms and the period of
    // 14,400 s becomes 144 s.
    return env.scaled_wait("LW_UPDATE_CHECK_TIME_SCALE", wait);
}

void periodic_update_check(ShellTasks app, std::shared_ptr<UpdaterManager> updater, platform::Environment env,
                           std::shared_ptr<StartSignal> started) {
    // If setup_shell fails, the signal is not raised and this thread stays here without checking.
    started->wait();
    std::this_thread::sleep_for(update_check_wait(kFirstUpdateCheck, env));
    for (;;) {
        (void)run_update_check(app, *updater, false);
        // The pause starts when the check has returned, so checks of this loop never overlap; a
        // check of 30 s puts the next start 4 h and 30 s after the last.
        std::this_thread::sleep_for(update_check_wait(kUpdateCheckPeriod, env));
    }
}

fdn::Result<void> setup_shell(std::shared_ptr<const ShellTasks> handle, const ShellStart& start) {
    // These references last only for this call. Whatever outlives it is given the shared handle or
    // a copy.
    const ShellTasks& app = *handle;
    const ShellServices& services = *start.services;
    const platform::Environment& env = services.env;
    const Installation& installation = *services.installation;
    // Decided once, for the heartbeat and the first window.
    const bool tray_only = tray_only_requested(env, start.command_line);
    // The window handler and the menus come first, so they are in place before a later step opens
    // a window.
    install_window_event_handler(app, destination_services(services));
    install_shell_menu_bar(app.menus, handle, start.services);
    TRY(install_shell_tray(app.menus, handle, start.services));
    (void)start_blocking_task(app, [data_dir = installation.data_dir, env] { ensure_default_tray_startup(data_dir, env); });
    // Repeated at every start, so the scheme names the executable that started last.
    register_link_scheme(env, own_executable_text());
    (void)start.heartbeat->beat(tray_only);
    // Every link (the program path is looked at too), each handled on a worker of its own.
    for (const auto& arg : start.command_line)
        if (arg.starts_with("lumenweaver:")) spawn_activation(app, services.links, arg);
    // Only the first workflow file is opened.
    for (std::size_t i = 1; i < start.command_line.size(); ++i) {
        // Counting starts at 1 to pass over the program path. Given the program, an option and two
        // workflow files, the file at index 2 is opened and the one at index 3 is not.
        if (!is_zuzod_path_arg(start.command_line[i])) continue;
        spawn_open_flow_file(app, destination_services(services), start.command_line[i]);
        break;
    }
    TRY(start_activation_loop(app, start.services));
    TRY(start_thread("tray intent poller", [app, tray = services.tray, sharing = services.sharing,
                                            installation = services.installation, updater = services.updater] {
        tray_intent_poller(app, tray, sharing, installation, updater);
    }));
    // The first beat was made above on this thread; the loop carries on with the same heartbeat
    // object and the same tray_only value.
    TRY(start_thread("tray heartbeat", [heartbeat = start.heartbeat, tray_only] {
        tray_heartbeat_loop(*heartbeat, tray_only);
    }));
    if (installation.is_packaged)
        TRY(start_thread("update check", [app, updater = services.updater, env, started = start.started] {
            periodic_update_check(app, updater, env, started);
        }));
    // Whether packaged or not: a developer stage keeps no resident packs, which the task knows.
    (void)start_blocking_task(app, [supervisor = start.services->supervisor] {
        start_resident_packs(supervisor->context());
    });
    // A tray-only start takes precedence over the profile's first_run, which is then not looked
    // at.
    if (tray_only) append_core_log("tray-only mode: menu bar agent only (no home window)");
    else open_first_window(app, services, installation.profile.first_run);
    // An early return above skips this line, so the update check's first wait begins only after a
    // complete start.
    start.started->raise();
    return {};
}

}  // namespace lwcore
