#include "supervisor/service_process.hpp"

#include "foundation/job.hpp"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace lwcore {

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(120);

// The starter: one thread that only starts children, so a start never waits long. It runs until its
// jobs are dropped, and every child it started with kill_with_parent ends when it does.
class ServiceStarter {
public:
    ServiceStarter() : thread_([this] { run(); }) {}
    ~ServiceStarter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    ServiceStarter(const ServiceStarter&) = delete;
    ServiceStarter& operator=(const ServiceStarter&) = delete;

    fdn::Result<fdn::ChildProcess> start(fdn::ProcessSpec spec) {
        std::packaged_task<fdn::Result<fdn::ChildProcess>()> task(
            [spec = std::move(spec)] { return fdn::start_process(spec); });
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(task));
        }
        wake_.notify_one();
        return result.get();
    }

private:
    void run() {
        for (;;) {
            std::packaged_task<fdn::Result<fdn::ChildProcess>()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                // Whoever waits for a start is still answered.
                if (queue_.empty()) return;
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<fdn::Result<fdn::ChildProcess>()>> queue_;
    bool stopping_ = false;
    // Last: the thread starts once the members it uses exist.
    std::thread thread_;
};

}  // namespace

struct ServiceJobs::State {
    std::once_flag opened;
    fdn::Result<std::shared_ptr<fdn::JobHost>> host = fdn::fail("service jobs are not open");
    // Made with the host; ends before it.
    std::unique_ptr<ServiceStarter> starter;
};

ServiceJobs::ServiceJobs() : state_(std::make_unique<State>()) {}

ServiceJobs::~ServiceJobs() {
    // The starter first: its children end with its thread, then the host closes what is left.
    state_->starter.reset();
}

fdn::Result<> open_service_jobs(ServiceJobs& jobs, const platform::Environment& env) {
    auto& state = *jobs.state_;
    std::call_once(state.opened, [&] {
        auto form = env.raw("LW_JOB_FORM");
        fdn::JobHostOptions options;
        options.owner_name = "lumenweaver-core";
        options.use_cgroup = !(form && *form == "marks");
        state.host = fdn::JobHost::open(std::move(options));
        if (!state.host) return;
        try {
            state.starter = std::make_unique<ServiceStarter>();
        } catch (const std::system_error& e) {
            state.host = fdn::fail(std::string("cannot start the service starter: ") + e.what());
        }
    });
    if (!state.host) return fdn::fail(fdn::Error::context("cannot supervise services", state.host.error()));
    return {};
}

fdn::Result<fdn::ChildProcess> start_service_process(ServiceJobs& jobs, fdn::ProcessSpec spec) {
    spec.kill_with_parent = true;
    auto& state = *jobs.state_;
    if (!state.host) return fdn::fail(fdn::Error::context("cannot supervise services", state.host.error()));
    spec.job_host = *state.host;
    return state.starter->start(std::move(spec));
}

void stop_service_tree(fdn::ChildProcess& process, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    if (process.signal_group(SIGTERM)) {
        for (;;) {
            auto ended = process.poll();
            if (!ended || *ended) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(kStopPoll);
        }
    }
    // Also after a clean exit: what the service started may still run in its group.
    (void)process.kill_tree();
}

void kill_service_tree(fdn::ChildProcess& process) { (void)process.kill_tree(); }

std::chrono::milliseconds scaled_wait(std::chrono::milliseconds wait, const platform::Environment& env) {
    return env.scaled_wait("LW_SUPERVISOR_TIME_SCALE", wait);
}

}  // namespace lwcore
