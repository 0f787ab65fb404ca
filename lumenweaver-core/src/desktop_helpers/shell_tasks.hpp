#pragma once
// The shell's tasks as the window, dialog and task helpers use them, from any thread: the blocking
// pool for work that may wait, the event loop to post and call work on, the shell log, and the
// desktop's roles. A plain value: every copy acts the same, whoever made it; what a part of the shell
// shares (the link dispatcher, Sharing's state) is handed to that part, not carried here.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "platform/desktop_roles.hpp"
#include "platform/desktop_work.hpp"

namespace lwcore {

struct ShellTasks : DesktopRoles {
    // Work reaches it only through start_blocking_task, which makes the desktop wait for it.
    std::shared_ptr<fdn::http::WorkerPool> pool;
    // One line into the shell log.
    std::function<void(std::string_view)> log;

    void write_log(std::string_view line) const {
        if (log) log(line);
    }
};

// The tasks over these roles and pool, logging into the shell log.
ShellTasks shell_tasks(DesktopRoles roles, std::shared_ptr<fdn::http::WorkerPool> pool);

// Starts `job` on a worker of the blocking pool and returns at once; the desktop does not end before
// the job has run and let go of what it holds. False when the pool refused it (the shell is stopping)
// or the desktop has begun to end: then nothing runs.
bool start_blocking_task(const ShellTasks& tasks, std::move_only_function<void()> job);

inline constexpr std::string_view kEventLoopGone = "the desktop's event loop is not running";

// Runs `work` on the loop thread and gives its result: directly when the caller is on that thread,
// else posted and awaited (and, for the tests, the caller may pause after: pause_after_loop_call).
// When the loop drops the work unrun (it has ended), kEventLoopGone.
template <class T>
fdn::Result<T> call_on_loop(EventLoop& loop, std::function<fdn::Result<T>()> work) {
    if (loop.on_loop_thread()) return work();
    auto promise = std::make_shared<std::promise<fdn::Result<T>>>();
    auto future = promise->get_future();
    // The work holds the only reference: dropped unrun, it breaks the promise and the wait ends.
    loop.post([promise = std::move(promise), work = std::move(work)] { promise->set_value(work()); });
    auto answer = [&future]() -> fdn::Result<T> {
        try {
            return future.get();
        } catch (const std::future_error&) {
            return fdn::fail(std::string(kEventLoopGone));
        }
    }();
    pause_after_loop_call();
    return answer;
}

}  // namespace lwcore
