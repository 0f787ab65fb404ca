#pragma once
// The application handle that the shell's window, dialog and task helpers work through, from any
// thread: the desktop, the blocking pool for work that may wait, the environment, the shell log, and
// what every handle of one shell shares (the deep-link dispatcher that the shell's entry hands in, and
// the Sharing open mark). Copies are clones: they share the desktop, the pool and that shared part.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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

// What every application handle of one shell shares, whoever made the handle (the shell's start-up,
// a page command, a task): made once with the shell's services, so that a window acts the same on a
// link whoever opened it, and every Sharing open meets the one mark.
class AppShared {
public:
    // The shell's start-up hands its dispatcher in; until then a link reaches nothing.
    void set_link_dispatcher(DeepLinkDispatch dispatch);
    // Runs the dispatcher on the caller's thread; false when none has been handed in.
    bool dispatch_link(const std::string& link) const;

    // True while one Sharing open runs; every request meets here, whichever thread it comes from.
    std::atomic<bool> sharing_open_in_progress{false};

private:
    mutable std::mutex mutex_;
    DeepLinkDispatch dispatch_;
};

struct AppHandle {
    // Outlives every worker of the pool (the shell ends its pool before its desktop).
    Desktop* desktop = nullptr;
    std::shared_ptr<fdn::http::WorkerPool> pool;
    platform::Environment env = platform::Environment::process();
    // One line into the shell log.
    std::function<void(std::string_view)> log;
    // The shell's handles all hold its services' one; a handle made alone has its own.
    std::shared_ptr<AppShared> shared = std::make_shared<AppShared>();
};

// A handle over this desktop and pool that logs through the shell log, sharing `shared` (the shell's
// services hold the one its handles share).
AppHandle make_app_handle(Desktop& desktop, std::shared_ptr<fdn::http::WorkerPool> pool, platform::Environment env,
                          std::shared_ptr<AppShared> shared);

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
