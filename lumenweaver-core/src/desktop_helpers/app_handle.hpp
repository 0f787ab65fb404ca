#pragma once
// The application handle that the shell's window, dialog and task helpers work through, from any
// thread: the desktop, the blocking pool for work that may wait, the environment, the shell log, and
// the deep-link dispatcher that the shell's entry hands down. Copies are clones: they share the
// desktop, the pool and the Sharing open mark.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "platform/desktop.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// Acts on one lumenweaver: link (or any other activation text) and reports on its own; runs on the
// caller's thread.
using DeepLinkDispatch = std::function<void(const std::string& link)>;

struct AppHandle {
    // Outlives every worker of the pool (the shell ends its pool before its desktop).
    Desktop* desktop = nullptr;
    std::shared_ptr<fdn::http::WorkerPool> pool;
    platform::Environment env = platform::Environment::process();
    // One line into the shell log.
    std::function<void(std::string_view)> log;
    // Null until the shell's start-up hands it in; a link then reaches nothing.
    DeepLinkDispatch dispatch_deep_link;
    // True while one Sharing open runs; every request meets here, whichever thread it comes from.
    std::shared_ptr<std::atomic<bool>> sharing_open_in_progress = std::make_shared<std::atomic<bool>>(false);
};

// A handle over this desktop and pool that logs through the shell log.
AppHandle make_app_handle(Desktop& desktop, std::shared_ptr<fdn::http::WorkerPool> pool, platform::Environment env);

// Starts `job` on a worker of the handle's blocking pool and returns at once. False when the pool
// refused it (the shell is stopping): then nothing runs.
bool start_blocking_task(const AppHandle& app, std::move_only_function<void()> job);

inline constexpr std::string_view kEventLoopGone = "the desktop's event loop is not running";

// Runs `work` on the loop thread and gives its result: directly when the caller is on that thread,
// else posted and awaited. When the loop drops the work unrun (it has ended), kEventLoopGone.
template <class T>
fdn::Result<T> call_on_loop(EventLoop& loop, std::function<fdn::Result<T>()> work) {
    if (loop.on_loop_thread()) return work();
    auto promise = std::make_shared<std::promise<fdn::Result<T>>>();
    auto future = promise->get_future();
    // The work holds the only reference: dropped unrun, it breaks the promise and the wait ends.
    loop.post([promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fdn::fail(std::string(kEventLoopGone));
    }
}

}  // namespace lwcore
