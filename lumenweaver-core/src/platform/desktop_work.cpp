/*
 * Counts the passes held by work on other threads and lets the desktop's end wait until the count
 * is zero. enter() and close() take the same mutex, so a pass is either counted before the close
 * or refused. close() has to come before wait_idle(), since otherwise new passes could be given
 * after the wait returned.
 */
#include "platform/desktop_work.hpp"

#include <chrono>
#include <thread>

#include "foundation/crash_point.hpp"

namespace lwcore {

DesktopWork::Pass& DesktopWork::Pass::operator=(Pass&& other) noexcept {
    if (this != &other) {
        leave();
        work_ = std::move(other.work_);
    }
    return *this;
}

DesktopWork::Pass::~Pass() { leave(); }

void DesktopWork::Pass::leave() {
    if (!work_) return;
    // Taking the pointer out empties this pass, so a second leave() does nothing. The local one
    // keeps the mutex and the condition variable alive until the notify below is done.
    auto work = std::move(work_);
    {
        std::lock_guard lock(work->mu_);
        --work->passes_;
    }
    work->idle_.notify_all();
}

std::optional<DesktopWork::Pass> DesktopWork::enter() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    ++passes_;
    return Pass(shared_from_this());
}

std::optional<DesktopWork::Job> DesktopWork::hold(Job job) {
    auto pass = enter();
    if (!pass) return std::nullopt;
    // Members end in reverse order: the job and what it holds, then the pass.
    struct Held {
        Pass pass;
        Job job;
        void operator()() {
            static const unsigned begin_ms = fdn::seam_delay_ms("LW_BLOCKING_TASK_DELAY_MS");
            if (begin_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(begin_ms));
            job();
        }
    };
    return Job(Held{std::move(*pass), std::move(job)});
}

void DesktopWork::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

void DesktopWork::wait_idle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return passes_ == 0; });
}

void pause_after_loop_call() {
    static const unsigned after_call_ms = fdn::seam_delay_ms("LW_LOOP_CALL_DELAY_MS");
    if (after_call_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(after_call_ms));
}

bool DesktopWork::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace lwcore
