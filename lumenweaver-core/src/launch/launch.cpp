#include "launch/launch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "launch/activation.hpp"
#include "launch/instance_lock.hpp"
#include "platform/desktop_headless.hpp"
#include "platform/desktop_module.hpp"

namespace lwcore {

namespace {

std::atomic<Desktop*> g_app{nullptr};
// The launch whose hooks the signal thread uses once the application handle is set.
std::atomic<const DesktopLaunch*> g_launch{nullptr};
std::once_flag g_shutdown_once;
// Held from the lock step to the end of the process (made on first use: a launch may run while
// the program's static objects are still being set up).
InstanceLock& instance_lock() {
    static InstanceLock lock;
    return lock;
}
std::once_flag g_broker_once;

void stop_broker_once(const DesktopLaunch& launch) {
    std::call_once(g_broker_once, [&] {
        if (launch.stop_session_broker) launch.stop_session_broker();
    });
}

void print_error(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "[lumenweaver-core] %.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

void write_log(const DesktopLaunch& launch, std::string_view line) {
    if (launch.log) launch.log(line);
    else std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

// Until the shell's own start-up hook exists: the tray and menus with "open home" and "quit", and
// the home window unless the shell starts tray-only.
fdn::Result<void> minimal_setup(Desktop& desktop, const std::vector<std::string>& args) {
    desktop.set_menu_handler([](Desktop& d, const std::string& id) {
        if (id == "open-home") {
            if (d.has_window("home")) d.focus_window("home");
            else (void)d.create_window({"home", local_page_url("/index.html")});
        } else if (id == "quit") {
            d.exit(0);
        }
    });
    std::vector<MenuItem> tray = {MenuItem::action("open-home", "Open Lumenweaver"), MenuItem::separator(),
                                  MenuItem::action("quit", "Quit Lumenweaver")};
    (void)desktop.set_tray("Lumenweaver", tray);
    desktop.set_menu_bar({MenuItem::submenu("_Lumenweaver", {MenuItem::action("open-home", "_Home", "CmdOrCtrl+Shift+H"),
                                                             MenuItem::separator(),
                                                             MenuItem::action("quit", "_Quit", "CmdOrCtrl+Q")})});
    bool tray_only = false;
    for (const auto& a : args) tray_only = tray_only || a == "--tray-only";
    if (!tray_only) TRY(desktop.create_window({"home", local_page_url("/index.html")}));
    return {};
}

// The headless desktop of a process: control lines from the FIFO named by LW_HEADLESS_CONTROL,
// effects as lines on standard output.
std::unique_ptr<Desktop> make_process_headless(std::shared_ptr<const DesktopContent> content,
                                              const platform::Environment& env) {
    HeadlessScript script;
    script.log = [](std::string_view line) {
        std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
    };
    auto desktop = std::make_unique<HeadlessDesktop>(std::move(content), std::move(script));
    if (auto fifo = env.raw("LW_HEADLESS_CONTROL"); fifo && !fifo->empty()) {
        // O_RDWR keeps the FIFO open when a writer goes away, so the reader never sees an end.
        int fd = ::open(fifo->c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) desktop->attach_control(fd);
    }
    return desktop;
}

}  // namespace

Desktop* application_handle() { return g_app.load(); }

void shutdown_on_shell_exit(const DesktopLaunch& launch) {
    std::call_once(g_shutdown_once, [&] {
        if (launch.stop_services) launch.stop_services();
        remove_tray_agent_record(tray_agent_dir(launch.environment));
        instance_lock().remove_if_ours();
    });
}

namespace {
int g_signal_pipe[2] = {-1, -1};

// Runs on whichever thread the system picks (the web engine starts threads of its own before ours,
// so the signals cannot be blocked everywhere); it only wakes the dedicated thread.
void on_shutdown_signal(int sig) {
    const int saved = errno;
    unsigned char b = static_cast<unsigned char>(sig);
    (void)!::write(g_signal_pipe[1], &b, 1);
    errno = saved;
}
}  // namespace

void start_shutdown_signal_thread() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::signal(SIGPIPE, SIG_IGN);
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
        try {
            std::thread([] {
                unsigned char b = 0;
                while (::read(g_signal_pipe[0], &b, 1) != 1) {
                }
                // The hooks are published before the handle: read in the other order, a signal in
                // between would find the handle but not the hooks and skip the shutdown.
                const bool app = g_app.load() != nullptr;
                const DesktopLaunch* launch = app ? g_launch.load() : nullptr;
                if (launch) {
                    shutdown_on_shell_exit(*launch);
                    stop_broker_once(*launch);
                }
                std::fflush(nullptr);
                // Ctrl-C (SIGINT, and SIGTERM with it) ends with the console-control code 130; any
                // other control event, such as the terminal closing (SIGHUP), with 128 + the signal.
                std::_Exit(b == SIGINT || b == SIGTERM ? 130 : 128 + b);
            }).detach();
        } catch (...) {
            // Without the thread the start goes on and the signals keep their default action.
            return;
        }
        struct sigaction sa {};
        sa.sa_handler = on_shutdown_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    });
}

void on_run_event(Desktop&, RunEvent& event, const DesktopLaunch& launch) {
    switch (event.kind) {
        case RunEventKind::ExitRequested:
            // Closing the last window leaves the shell in the tray; an explicit exit goes ahead.
            if (!event.exit_code) event.prevent_exit = true;
            return;
        case RunEventKind::Exit:
            if (launch.install_held_update) {
                if (auto installed = launch.install_held_update(); !installed)
                    write_log(launch, "install-on-quit failed: " + installed.error().text);
            }
            shutdown_on_shell_exit(launch);
            stop_broker_once(launch);
            return;
        case RunEventKind::Ready:
            return;
    }
}

int run_desktop_launch(DesktopLaunch launch) {
    start_shutdown_signal_thread();
    auto show_error = [&](std::string_view title, std::string_view text) {
        if (launch.show_start_error) launch.show_start_error(title, text);
        else print_error(title, text);
    };

    // 1. Tray-only flag of a running shell.
    const auto dir = tray_agent_dir(launch.environment);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const bool tray_only = read_tray_only(dir);

    // 2. Forward to a running shell.
    auto forward = forward_to_running_shell(launch.args, tray_only);
    if (forward) {
        std::fputs("[lumenweaver-core] activation forwarded to running Core\n", stderr);
        return 0;
    }

    // 3 and 4. Lock test and taking the lock, in one step so that two starts cannot both pass.
    auto decision = take_instance_lock(dir, static_cast<std::uint32_t>(::getpid()));
    if (decision.kind == LockDecision::Kind::ShellRunning) {
        const std::string holder = decision.holder ? std::to_string(*decision.holder) : std::string("unknown");
        show_error("Lumenweaver could not open",
                   "the running Core (pid " + holder + ") did not accept activation: " + forward.error().text);
        return 1;
    }
    // A lock that cannot be taken (no regular file at its path) does not stop the start.
    instance_lock() = std::move(decision.lock);

    // 5. Bootstrap.
    if (launch.bootstrap) {
        if (auto booted = launch.bootstrap(); !booted) {
            show_error("Lumenweaver failed to start", booted.error().text);
            return 1;
        }
    }

    // 6. The application.
    auto context = build_context_on_large_stack(PageSet::embedded());
    if (!context) {
        if (context.error().code == kLargeStackThreadCode) {
            std::fputs("unable to create thread with 8MiB stack\n", stderr);
        } else {
            std::fputs("the generated application context failed during creation\n", stderr);
        }
        return 101;
    }
    auto shared = std::make_shared<const AppContext>(std::move(*context));
    auto content = std::make_shared<const DesktopContent>(desktop_content(*shared));
    std::unique_ptr<Desktop> desktop;
    if (launch.environment.raw("LW_DESKTOP") == "headless") {
        desktop = make_process_headless(content, launch.environment);
    } else {
        auto made = load_gtk_desktop(content, launch.web_storage ? launch.web_storage() : std::nullopt);
        if (!made) {
            std::fprintf(stderr, "error building Lumenweaver Core: %s\n", made.error().text.c_str());
            return 101;
        }
        desktop = std::move(*made);
    }
    desktop->set_page_call_handler(
        page_call_handler(shared, launch.make_dispatcher ? launch.make_dispatcher() : InvokeHandler(), launch.environment));

    // 7. Publish the application handle (with the hooks the signal thread needs).
    static DesktopLaunch published;
    published = launch;
    g_launch.store(&published);
    Desktop* expected = nullptr;
    g_app.compare_exchange_strong(expected, desktop.get());

    // 9. Run.
    bool setup_failed = false;
    int code = desktop->run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind == RunEventKind::Ready) {
            auto ready = launch.setup_shell ? launch.setup_shell(d) : minimal_setup(d, launch.args);
            if (!ready) {
                std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text.c_str());
                setup_failed = true;
                d.exit(1);
            } else if (launch.start_resident_packs) {
                launch.start_resident_packs();
            }
            return;
        }
        on_run_event(d, ev, published);
    });
    // The process ends here; the desktop is left to the system so that no window is torn down
    // while a signal-driven shutdown may still be reading the handle.
    (void)desktop.release();
    return setup_failed && code == 0 ? 1 : code;
}

}  // namespace lwcore
