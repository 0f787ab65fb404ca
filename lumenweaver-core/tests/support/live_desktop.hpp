#pragma once
// A headless desktop whose event loop runs on a thread of its own, with the shell's tasks over it and
// a blocking pool: for the shell's helpers, which are called from workers and reach windows
// through the loop. Its lines and the shell-log lines are kept; waits are bounded polls.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_helpers/shell_tasks.hpp"
#include "platform/desktop_headless.hpp"
#include "support/eventually.hpp"

namespace lwcore::test {

class LiveDesktop {
public:
    explicit LiveDesktop(HeadlessScript script = {}) {
        script.log = [this](std::string_view line) { keep(lines_, line); };
        desktop_ = std::make_unique<HeadlessDesktop>(std::make_shared<const DesktopContent>(), std::move(script));
        pool_ = std::make_shared<fdn::http::WorkerPool>(
            "lw-test-work", fdn::http::ThreadRole::blocking,
            fdn::http::PoolLimits{.max_threads = 16, .keep_idle = 1, .idle_retire = std::chrono::milliseconds(1000)});
        app_.emplace(ShellTasks{roles_of(*desktop_), pool_, [this](std::string_view line) { keep(log_, line); }});
        loop_ = std::thread([this] { desktop_->run([](Desktop&, RunEvent& ev) {
            // The tests close windows freely; only an explicit exit ends the loop.
            if (ev.kind == RunEventKind::ExitRequested && !ev.exit_code) ev.prevent_exit = true;
        }); });
        // From here on only the loop's own thread counts as the loop thread.
        on_loop([](HeadlessDesktop&) {});
    }
    ~LiveDesktop() {
        stop();
        pool_->begin_stop();
        (void)pool_->wait_drained(std::chrono::seconds(30));
    }
    LiveDesktop(const LiveDesktop&) = delete;
    LiveDesktop& operator=(const LiveDesktop&) = delete;

    // Ends the loop and waits for it.
    void stop() {
        if (!loop_.joinable()) return;
        desktop_->exit(0);
        loop_.join();
    }

    HeadlessDesktop& desktop() { return *desktop_; }
    const ShellTasks& app() const { return *app_; }

    // Runs `work` on the loop thread and waits for it.
    void on_loop(std::function<void(HeadlessDesktop&)> work) {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        desktop_->post([this, work, done] {
            work(*desktop_);
            done->set_value();
        });
        future.wait();
    }

    std::vector<std::string> lines() const { return copy(lines_); }
    std::vector<std::string> log() const { return copy(log_); }
    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    std::size_t log_count(const std::string& line) const {
        auto all = log();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    // Bounded: a loaded machine may be slow, a hung helper ends the wait.
    bool wait_until(const std::function<bool()>& ready) const { return fdn::test::eventually(ready); }
    bool wait_for_line(const std::string& line) const {
        return wait_until([&] { return count(line) > 0; });
    }
    // Waits until the pool has no work left.
    bool settle() const { return pool_->wait_drained(std::chrono::seconds(30)); }

private:
    struct Kept {
        mutable std::mutex mu;
        std::vector<std::string> items;
    };
    static void keep(Kept& k, std::string_view line) {
        std::lock_guard lock(k.mu);
        k.items.emplace_back(line);
    }
    static std::vector<std::string> copy(const Kept& k) {
        std::lock_guard lock(k.mu);
        return k.items;
    }

    Kept lines_, log_;
    std::unique_ptr<HeadlessDesktop> desktop_;
    std::shared_ptr<fdn::http::WorkerPool> pool_;
    std::optional<ShellTasks> app_;
    std::thread loop_;
};

}  // namespace lwcore::test
