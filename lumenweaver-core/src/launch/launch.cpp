#include "launch/launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "app_config/app_config.hpp"
#include "foundation/crash_point.hpp"
#include "commands/page_calls.hpp"
#include "launch/activation.hpp"
#include "platform/desktop_headless.hpp"
#include "platform/desktop_module.hpp"
#include "platform/start_error.hpp"

namespace lwcore {

namespace {

void print_error(std::string_view title, std::string_view text) {
    std::fprintf(stderr, "[lumenweaver-core] %.*s: %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
}

// The headless desktop of a process: control lines from the FIFO named by LW_HEADLESS_CONTROL,
// effects as lines on standard output, and each control line, once acted on, appended to the file
// LW_HEADLESS_APPLIED names: whoever scripts an answer through the FIFO sees it in place there before
// it acts by other ways (a file, a signal, a second process), however late the loop took the line.
std::unique_ptr<Desktop> make_process_headless(std::shared_ptr<const DesktopContent> content,
                                              const platform::Environment& env) {
    HeadlessScript script;
    script.log = [](std::string_view line) {
        std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
        std::fflush(stdout);
        // For the tests: the loop thread may lose the processor right after a line, so what a line
        // says must already be so, and whatever goes on after it is not the test's to assume done.
        static const unsigned after_line_ms = fdn::seam_delay_ms("LW_HEADLESS_LINE_DELAY_MS");
        if (after_line_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(after_line_ms));
    };
    auto desktop = std::make_unique<HeadlessDesktop>(std::move(content), std::move(script));
    if (auto fifo = env.raw("LW_HEADLESS_CONTROL"); fifo && !fifo->empty()) {
        // O_RDWR keeps the FIFO open when a writer goes away, so the reader never sees an end.
        int fd = ::open(fifo->c_str(), O_RDWR | O_CLOEXEC);
        std::function<void(const std::string&)> applied;
        if (auto file = env.raw("LW_HEADLESS_APPLIED"); file && !file->empty()) {
            // Appended with one write per line, its newline last, so a reader counts only whole
            // lines; it stays open for the desktop's life and is closed with the last copy of the hook.
            int out = ::open(file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                auto held = std::shared_ptr<int>(new int(out), [](int* p) {
                    ::close(*p);
                    delete p;
                });
                applied = [held](const std::string& line) {
                    const std::string record = line + "\n";
                    (void)!::write(*held, record.data(), record.size());
                };
            }
        }
        // A late control thread, for the tests that must hold up on a busy machine (10 s at most).
        std::chrono::milliseconds delay{};
        if (auto ms = env.raw("LW_HEADLESS_CONTROL_DELAY_MS"); ms && !ms->empty()) {
            unsigned n = 0;
            auto [end, ec] = std::from_chars(ms->data(), ms->data() + ms->size(), n);
            if (ec == std::errc() && end == ms->data() + ms->size())
                delay = std::chrono::milliseconds(std::min(n, 10'000u));
        }
        if (fd >= 0) desktop->attach_control(fd, std::move(applied), delay);
    }
    return desktop;
}

// The launch with a heartbeat to stop at the exit, one that never beats when none was given.
DesktopLaunch with_heartbeat(DesktopLaunch launch) {
    if (!launch.heartbeat) launch.heartbeat = std::make_shared<TrayHeartbeat>(launch.environment);
    return launch;
}

}  // namespace

// The signals are delivered to whichever thread the system picks (the web engine starts threads of
// its own before ours, so they cannot be blocked everywhere); the signal set only wakes its own
// thread, which runs the hook.
struct ShellLifetime::SignalWatch {
    boost::asio::io_context io{1};
    boost::asio::signal_set signals{io};
    std::thread thread;
};

ShellLifetime::ShellLifetime(DesktopLaunch launch) : launch_(with_heartbeat(std::move(launch))) {}

ShellLifetime::~ShellLifetime() {
    if (!signals_) return;
    signals_->io.stop();
    signals_->thread.join();
}

void ShellLifetime::watch_signals() {
    ::signal(SIGPIPE, SIG_IGN);
    if (signals_) return;
    auto watch = std::make_unique<SignalWatch>();
    boost::system::error_code ec;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        watch->signals.add(sig, ec);
        // The set's handler stays; system calls it interrupts on other threads resume instead of
        // failing with EINTR.
        struct sigaction sa {};
        if (!ec && ::sigaction(sig, nullptr, &sa) == 0) {
            sa.sa_flags |= SA_RESTART;
            ::sigaction(sig, &sa, nullptr);
        }
    }
    watch->signals.async_wait([this](const boost::system::error_code& error, int sig) {
        if (!error) end_on_signal(sig);
    });
    try {
        watch->thread = std::thread([&io = watch->io] { io.run(); });
    } catch (const std::system_error&) {
        // Without the thread the start goes on and the signals keep their default action.
        watch->signals.clear(ec);
        return;
    }
    signals_ = std::move(watch);
}

void ShellLifetime::end_on_signal(int signal) {
    // The hooks were fixed before the watch began, and the lock before the application was published.
    if (application_.load() != nullptr) {
        shutdown_on_shell_exit();
        stop_broker();
    }
    std::fflush(nullptr);
    // Ctrl-C (SIGINT, and SIGTERM with it) ends with the console-control code 130; any other control
    // event, such as the terminal closing (SIGHUP), with 128 + the signal.
    std::_Exit(signal == SIGINT || signal == SIGTERM ? 130 : 128 + signal);
}

void ShellLifetime::end_for_restart() {
    shutdown_on_shell_exit();
    stop_broker();
}

void ShellLifetime::write_log(std::string_view line) const {
    if (launch_.log) launch_.log(line);
    else std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void ShellLifetime::shutdown_on_shell_exit() {
    std::call_once(shutdown_once_, [&] {
        if (launch_.stop_services) launch_.stop_services();
        launch_.heartbeat->stop();
        lock_.remove_if_ours();
    });
}

void ShellLifetime::stop_broker() {
    std::call_once(broker_once_, [&] {
        if (launch_.stop_session_broker) launch_.stop_session_broker();
    });
}

void ShellLifetime::on_run_event(RunEvent& event) {
    switch (event.kind) {
        case RunEventKind::ExitRequested:
            // Closing the last window leaves the shell in the tray; an explicit exit goes ahead.
            if (!event.exit_code) event.prevent_exit = true;
            return;
        case RunEventKind::Exit:
            if (launch_.install_held_update) {
                if (auto installed = launch_.install_held_update(); !installed)
                    write_log("install-on-quit failed: " + installed.error().text);
            }
            shutdown_on_shell_exit();
            stop_broker();
            return;
        case RunEventKind::Ready:
            return;
    }
}

int ShellLifetime::run() {
    watch_signals();
    auto show_error = [&](std::string_view title, std::string_view text) {
        if (launch_.show_start_error) launch_.show_start_error(title, text);
        else print_error(title, text);
    };

    // 1. Tray-only flag of a running shell.
    const auto dir = tray_agent_dir(launch_.environment);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const bool tray_only = read_tray_only(dir);

    // 2. Forward to a running shell.
    auto forward = forward_to_running_shell(launch_.args, tray_only);
    if (forward) {
        std::fputs("[lumenweaver-core] activation forwarded to running Core\n", stderr);
        return 0;
    }

    // 3 and 4. Lock test and taking the lock, in one step so that two starts cannot both pass.
    auto decision = take_instance_lock(dir, static_cast<std::uint32_t>(::getpid()));
    if (decision.kind == LockDecision::Kind::ShellRunning) {
        const std::string holder = decision.holder ? std::to_string(*decision.holder) : std::string("unknown");
        show_error(platform::kOpenFailedTitle,
                   "the running Core (pid " + holder + ") did not accept activation: " + forward.error().text);
        return 1;
    }
    // A lock that cannot be taken (no regular file at its path) does not stop the start.
    lock_ = std::move(decision.lock);

    // 5. Bootstrap.
    if (launch_.bootstrap) {
        if (auto booted = launch_.bootstrap(); !booted) {
            show_error(platform::kStartFailedTitle, booted.error().text);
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
    DesktopContent made_content = desktop_content(*shared);
    made_content.child_environment = launch_.environment.entries();
    auto content = std::make_shared<const DesktopContent>(std::move(made_content));
    if (launch_.environment.raw("LW_DESKTOP") == "headless") {
        desktop_ = make_process_headless(content, launch_.environment);
    } else {
        auto made = load_gtk_desktop(content, launch_.web_storage ? launch_.web_storage() : std::nullopt);
        if (!made) {
            std::fprintf(stderr, "error building Lumenweaver Core: %s\n", made.error().text.c_str());
            return 101;
        }
        desktop_ = std::move(*made);
    }
    desktop_->set_page_call_handler(page_call_handler(
        shared, launch_.make_dispatcher ? launch_.make_dispatcher() : InvokeHandler(), launch_.environment));

    // 7. Publish the application: from here a signal shuts the shell down.
    application_.store(desktop_.get());
    if (launch_.application_built) launch_.application_built();

    // 9. Run.
    bool setup_failed = false;
    int code = desktop_->run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind == RunEventKind::Ready) {
            auto ready = launch_.setup_shell ? launch_.setup_shell(d) : fdn::Result<void>{};
            if (!ready) {
                std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text.c_str());
                setup_failed = true;
                d.exit(1);
            }
            return;
        }
        on_run_event(ev);
    });
    // The process ends here; the desktop is left to the system so that no window is torn down
    // while a signal-driven shutdown may still be using the application.
    (void)desktop_.release();
    return setup_failed && code == 0 ? 1 : code;
}

}  // namespace lwcore
