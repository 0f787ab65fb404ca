#include "platform/desktop_work.hpp"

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
        void operator()() { job(); }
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

bool DesktopWork::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace lwcore
