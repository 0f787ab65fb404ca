#pragma once
// The work on other threads that may still reach one desktop (a command's work on the blocking pool,
// a dialog waited for off the loop, an answer on its way back to a page). Such work holds a pass of
// the desktop's DesktopWork for as long as it may reach the desktop; the desktop, as it ends and
// before any of its roles ends, closes it (no new pass is given, its loop drops what was posted and
// what is posted later, so work that waits for the loop is let go) and waits until every pass is back.
// Work that finds it closed does not start.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace lwcore {

class DesktopWork : public std::enable_shared_from_this<DesktopWork> {
public:
    // While held, the desktop does not end.
    class Pass {
    public:
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        friend class DesktopWork;
        explicit Pass(std::shared_ptr<DesktopWork> work) : work_(std::move(work)) {}
        void leave();
        std::shared_ptr<DesktopWork> work_;
    };

    using Job = std::move_only_function<void()>;

    // A pass; none once the desktop has begun to end (any thread).
    std::optional<Pass> enter();
    // `job` holding a pass for as long as it lives: the job and everything it holds end before the
    // pass goes back. None, and `job` is dropped, once the desktop has begun to end. For the tests, in
    // builds with the failure points: with LW_BLOCKING_TASK_DELAY_MS=<ms> (at most 10,000) in the
    // environment the job waits that long as it begins, as work a busy machine starts late.
    std::optional<Job> hold(Job job);

    // The desktop's end: from now on no pass is given. Called once, by the desktop.
    void close();
    // Waits until every pass given has gone back; after close() (the desktop, as it ends).
    void wait_idle();
    // close() has been called.
    bool closed() const;

private:
    mutable std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    std::size_t passes_ = 0;
};

// For the tests, in builds with the failure points: with LW_LOOP_CALL_DELAY_MS=<ms> (at most 10,000) in
// the environment, a thread that called work onto the loop and has its answer waits that long before
// it goes on, as a thread that loses the processor right then. Whatever the loop wrote while it ran
// the work tells nothing of what the calling thread does after. Called by every such call, never on
// the loop thread.
void pause_after_loop_call();

}  // namespace lwcore
