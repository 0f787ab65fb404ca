#pragma once
// The runner process of a run, and the one thread that starts runners.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/error.hpp"
#include "foundation/job.hpp"
#include "foundation/process.hpp"

namespace rediru {

// A started runner, shared by its supervisor and its table entry (through which shutdown kills it).
// It stays unreaped until the supervisor lets it go, so its process group id stays the runner's and
// a kill can never reach a process that merely reused the number. Every call may block: call it off
// the I/O threads.
class RunnerProcess {
public:
    explicit RunnerProcess(fdn::ChildProcess child);

    int pid() const { return pid_; }
    // A new descriptor (the caller closes it) that turns readable once the runner has ended; -1 when
    // none could be made or the runner has been reaped.
    int watch_descriptor();
    // The exit code once the runner has ended (128 + N after signal N); nothing while it runs.
    fdn::Result<std::optional<int>> poll();
    // SIGKILL to the runner's group and to its descendants found through /proc, then waits for the
    // runner to end. Nothing once the runner has been reaped; failures are ignored.
    void kill_tree();
    // Collects the ended runner: from here on its ids are no longer ours and kill_tree does nothing.
    void reap();

private:
    const int pid_;
    std::mutex mutex_;
    std::optional<fdn::ChildProcess> child_;
};

// Starts every runner from one thread of its own. A runner is started with the parent-death signal,
// which the kernel ties to the starting thread rather than to the process: started from a pool
// thread, it would be killed when that thread retires. The thread lives as long as this object;
// when it ends (with the service), runners that are still alive are killed.
class RunnerStarter {
public:
    RunnerStarter();
    // Every runner then starts in a job of its own: its descendants end with it and with re-diru,
    // however re-diru ends (set once at start-up, before the first run).
    void use_jobs(std::shared_ptr<fdn::JobHost> jobs) { jobs_host_ = std::move(jobs); }
    ~RunnerStarter();
    RunnerStarter(const RunnerStarter&) = delete;
    RunnerStarter& operator=(const RunnerStarter&) = delete;

    // Starts the child on the starter's thread and waits for the outcome; blocks (call it on the
    // blocking pool). `spec.kill_with_parent` and the job host are set here.
    fdn::Result<fdn::ChildProcess> start(fdn::ProcessSpec spec);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    bool stopping_ = false;
    std::shared_ptr<fdn::JobHost> jobs_host_;
    std::thread thread_;
};

}  // namespace rediru
