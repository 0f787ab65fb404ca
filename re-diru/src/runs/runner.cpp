/*
 * Keeps a started runner's process handle behind a mutex, and starts runners one at a time on a
 * dedicated thread. start() queues a job and blocks on its future; run() takes the jobs in order
 * and fulfils them. Once reap() has emptied the handle, poll() fails, watch_descriptor() gives -1
 * and kill_tree() does nothing.
 */
#include "runs/runner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>

#include <future>
#include <utility>

namespace rediru {

// pid_ is declared before child_, so the pid is read before the move.
RunnerProcess::RunnerProcess(fdn::ChildProcess child) : pid_(child.pid()), child_(std::move(child)) {}

int RunnerProcess::watch_descriptor() {
    std::lock_guard lock(mutex_);
    if (!child_) return -1;
    return ::fcntl(child_->end_descriptor(), F_DUPFD_CLOEXEC, 0);
}

fdn::Result<std::optional<int>> RunnerProcess::poll() {
    std::lock_guard lock(mutex_);
    if (!child_) return fdn::fail("the runner has been reaped");
    return child_->poll();
}

void RunnerProcess::kill_tree() {
    std::lock_guard lock(mutex_);
    if (child_) (void)child_->kill_tree();
}

void RunnerProcess::reap() {
    std::optional<fdn::ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        // The handle is destroyed after the lock is released, since `child` outlives this block.
        child.swap(child_);
    }
}

RunnerStarter::RunnerStarter() : thread_([this] { run(); }) {}

RunnerStarter::~RunnerStarter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

fdn::Result<fdn::ChildProcess> RunnerStarter::start(fdn::ProcessSpec spec) {
    spec.kill_with_parent = true;
    spec.job_host = jobs_host_;
    std::promise<fdn::Result<fdn::ChildProcess>> started;
    auto outcome = started.get_future();
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return fdn::fail("the service is stopping");
        // Capturing locals by reference holds because start() stays in outcome.get() until the job
        // has run.
        jobs_.push_back([&spec, &started] { started.set_value(fdn::start_process(spec)); });
    }
    wake_.notify_one();
    return outcome.get();
}

void RunnerStarter::run() {
    // Signals meant for the process (Ctrl-C) must reach the thread that waits for them, never this one.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "lw-runners");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Jobs already queued are started even when stopping: their callers wait for them.
        if (jobs_.empty()) return;
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Unlocked while a runner starts, so that other callers can queue meanwhile.
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace rediru
