/*
 * Builds a temporary installation and starts a desktop loop over it, then lets a test read back
 * what happened through two records. What the desktop does arrives line by line from the loop
 * thread in a list under a mutex; what the shell logs is read from the shared file, from the
 * offset noted when the bench was made. A test triggers work from its own thread, calls settle()
 * so that pool and loop are done, and only then counts lines. Teardown runs in the order settle,
 * exit, join, stop services, because queued work still needs the loop.
 */
#pragma once
// The shell's link dispatcher and activation loop in-process: a headless desktop whose loop runs on a
// thread of its own, over shell services whose installation holds "flow" and "build" as fake
// services with the system's Node (each on a port the bench holds), "docs" without a service, and no broker
// unless a test starts one. The shell log of the whole test program goes to one file.
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_config/app_config.hpp"
#include "commands/dispatcher.hpp"
#include "main/shell_links.hpp"
#include "platform/desktop_headless.hpp"
#include "shell_log/shell_log.hpp"
#include "support/fake_service.hpp"
#include "support/loopback.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::test {

// The program's shell log file, attached on first use.
inline const fs::path& core_log_file() {
    // Declared before the file path, so the directory exists when the log is attached and is
    // removed only at program end. Every bench in the program shares it.
    static fdn::test::TempDir dir("lw-links-log");
    static const fs::path file = [] {
        attach_core_log_file(dir.path());
        return dir.path() / "logs" / "core.log";
    }();
    return file;
}

class ShellBench {
public:
    // The answers are handed to the headless script in the order given. Picker answers are not
    // taken here; a test adds them through desktop() afterwards.
    explicit ShellBench(std::vector<std::optional<std::size_t>> dialog_answers = {}) {
        // Taken before anything else can log, so lines of earlier benches stay out of log() and
        // log_count().
        log_start_ = current_log().size();
        auto inst = std::make_shared<Installation>();
        inst->resource_dir = root_ / "resources";
        inst->data_dir = root_ / "data";
        inst->node_path = "/usr/bin/node";
        inst->profile.profile_id = "full";
        inst->is_packaged = false;
        inst->manifest.core.version = "1.3.114";
        // A loopback address, so that no update check can leave the machine.
        inst->feed_base = "http://127.0.0.1:9";
        for (const char* id : {"flow", "build"}) {
            PackSpec p;
            p.id = id;
            // The id is a plain char pointer; the std::string on the right makes this compare the
            // text and not the addresses.
            p.name = id == std::string("flow") ? "Flow" : "Build";
            // The deque keeps its elements in place as it grows, so a port already reserved is not
            // moved when the next one is added.
            p.port = ports_.emplace_back().port();
            p.entry = "server.js";
            p.args = std::vector<std::string>{"--port={port}"};
            p.health = "/health";
            write_fake_service(inst->resource_dir / "packs" / id / "server.js");
            inst->manifest.packs.push_back(p);
        }
        // A port but no entry, arguments or health path: a pack that is known yet cannot be
        // launched, which the opener's refusals rely on.
        PackSpec docs;
        docs.id = "docs";
        docs.name = "Docs";
        docs.port = ports_.emplace_back().port();
        inst->manifest.packs.push_back(docs);
        const auto env = platform::Environment::of({{"HOME", (root_ / "home").string()},
                                                    {"PATH", "/usr/bin:/bin"},
                                                    {"XDG_CACHE_HOME", (root_ / "cache").string()},
                                                    {"LW_SUPERVISOR_TIME_SCALE", "0.5"}});
        services_ = std::make_shared<ShellServices>(with_shared_parts(ShellServices{
            .installation = inst,
            .supervisor = std::make_shared<SupervisorState>(inst, env),
            .pack_windows = std::make_shared<PackWindows>(),
            .session_broker = nullptr,
            .bridge = std::make_shared<BridgeState>(),
            .updater = std::make_shared<UpdaterManager>(UpdaterConfig{.current_version = inst->manifest.core.version,
                                                                      .packaged = inst->is_packaged,
                                                                      .download_dir = inst->data_dir / "updates",
                                                                      .env = env}),
            .pool = make_blocking_pool(),
            .env = env,
        }));
        context_ = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
        HeadlessScript script;
        script.dialog_answers = std::move(dialog_answers);
        // Called by the desktop while its loop runs on another thread, hence the lock. The list
        // and the mutex are declared before the desktop and so outlive it.
        script.log = [this](std::string_view line) {
            std::lock_guard lock(lines_mutex_);
            lines_.emplace_back(line);
        };
        desktop_ = std::make_unique<HeadlessDesktop>(std::make_shared<const DesktopContent>(desktop_content(*context_)),
                                                     std::move(script));
        std::promise<void> ready;
        loop_ = std::thread([this, &ready] {
            desktop_->run([&ready](Desktop&, RunEvent& ev) {
                if (ev.kind == RunEventKind::Ready) ready.set_value();
                // An exit request without a code is held back, so that the loop lives on when a
                // test leaves no window open. The destructor asks with code 0.
                if (ev.kind == RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
            });
        });
        // The handler refers to the local promise, so the constructor must not return before Ready
        // was seen. The shell tasks are also made only once the loop is running.
        ready.get_future().wait();
        handle_ = make_shell_tasks(*desktop_, *services_);
        install_deep_link_dispatch(handle_, services_);
    }
    ~ShellBench() {
        // Work still on the pool may post to the loop, so it is finished while the loop can still
        // answer.
        settle();
        desktop_->exit(0);
        // A thread that is still joinable when destroyed ends the program, and the desktop must
        // not go while its loop runs.
        loop_.join();
        stop_services_on_shell_exit(services_->supervisor->context());
    }
    ShellBench(const ShellBench&) = delete;
    ShellBench& operator=(const ShellBench&) = delete;

    HeadlessDesktop& desktop() { return *desktop_; }
    const ShellTasks& app() const { return *handle_; }
    std::shared_ptr<ShellServices> services() { return services_; }
    std::uint16_t port(const std::string& id) const {
        for (const auto& p : services_->installation->manifest.packs)
            if (p.id == id) return p.port;
        // Zero stands for an unknown id, so a misspelt one shows up as port 0 in the expected
        // text.
        return 0;
    }

    // Runs `f` on the loop thread and waits for it.
    template <class F>
    void on_loop(F f) {
        std::promise<void> done;
        // Captures the frame by reference, which holds because the wait below keeps it alive. Call
        // it from a thread other than the loop's: there the wait would block the loop that has to
        // run the call.
        desktop_->post([&] {
            f(*desktop_);
            done.set_value();
        });
        done.get_future().wait();
    }
    // Waits (bounded, for a hung shell only) until the blocking pool has no work and the loop has
    // written what was posted to it.
    void settle() {
        // Pool work can post to the loop, and what runs there can start pool work again. Each
        // round drains the pool and then passes one call through the loop; three rounds follow
        // such a chain a few steps.
        for (int i = 0; i < 3; ++i) {
            (void)services_->pool->wait_drained(std::chrono::seconds(60));
            on_loop([](HeadlessDesktop&) {});
        }
    }
    std::vector<std::string> lines() {
        // Returns a copy, so a caller can search it without holding up the loop thread.
        std::lock_guard lock(lines_mutex_);
        return lines_;
    }
    std::size_t count(const std::string& line) {
        const auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    std::size_t count_prefix(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.starts_with(prefix) ? 1 : 0;
        return n;
    }
    // The shell log's lines since this bench began, without their time.
    std::vector<std::string> log() {
        std::vector<std::string> out;
        const std::string text = current_log().substr(log_start_);
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            // Cuts through the first "] " only: "[time] pack flow healthy" becomes "pack flow
            // healthy". A line without that prefix is kept whole.
            if (auto close = line.find("] "); line.starts_with("[") && close != std::string::npos) line = line.substr(close + 2);
            out.push_back(line);
            at = end + 1;
        }
        return out;
    }
    std::size_t log_count(const std::string& line) {
        const auto all = log();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    static std::string current_log() {
        std::error_code ec;
        // Before the first line is written there may be no file; that counts as an empty log and
        // gives a start offset of 0.
        if (!fs::exists(core_log_file(), ec)) return {};
        return read_file(core_log_file());
    }

    // The first member, so it is destroyed last, after the services that use its directories.
    fdn::test::TempDir root_{"lw-links"};
    // The packs' ports, held while the bench lives.
    std::deque<fdn::test::ReservedPort> ports_;
    std::size_t log_start_ = 0;
    std::shared_ptr<ShellServices> services_;
    std::shared_ptr<const AppContext> context_;
    std::mutex lines_mutex_;
    std::vector<std::string> lines_;
    std::unique_ptr<HeadlessDesktop> desktop_;
    std::thread loop_;
    std::shared_ptr<const ShellTasks> handle_;
};

}  // namespace lwcore::test
