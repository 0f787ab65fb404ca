#include "supervisor/service_process.hpp"

#include "foundation/job.hpp"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace lwcore {

namespace {

constexpr auto kStopPoll = std::chrono::milliseconds(120);

// One thread for the life of the process; it only starts children, so a start never waits long.
class ServiceStarter {
public:
    static ServiceStarter& instance() {
        static ServiceStarter* starter = new ServiceStarter();  // never destroyed: children die with its thread
        return *starter;
    }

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
    ServiceStarter() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            std::packaged_task<fdn::Result<fdn::ChildProcess>()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return !queue_.empty(); });
                task = std::move(queue_.front());
                queue_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<fdn::Result<fdn::ChildProcess>()>> queue_;
};

struct ServiceJobs {
    std::once_flag opened;
    fdn::Result<std::shared_ptr<fdn::JobHost>> host = fdn::fail("service jobs are not open");
};

ServiceJobs& service_jobs() {
    static ServiceJobs* jobs = new ServiceJobs();  // never destroyed: its watchdog ends the jobs at exit
    return *jobs;
}

}  // namespace

fdn::Result<> open_service_jobs(const platform::Environment& env) {
    auto& jobs = service_jobs();
    std::call_once(jobs.opened, [&] {
        auto form = env.raw("LW_JOB_FORM");
        fdn::JobHostOptions options;
        options.owner_name = "lumenweaver-core";
        options.use_cgroup = !(form && *form == "marks");
        jobs.host = fdn::JobHost::open(std::move(options));
    });
    if (!jobs.host) return fdn::fail(fdn::Error::context("cannot supervise services", jobs.host.error()));
    return {};
}

fdn::Result<fdn::ChildProcess> start_service_process(fdn::ProcessSpec spec) {
    spec.kill_with_parent = true;
    auto& jobs = service_jobs();
    if (!jobs.host) return fdn::fail(fdn::Error::context("cannot supervise services", jobs.host.error()));
    spec.job_host = *jobs.host;
    return ServiceStarter::instance().start(std::move(spec));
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
    auto text = env.raw("LW_SUPERVISOR_TIME_SCALE");
    if (!text || text->empty()) return wait;
    char* end = nullptr;
    const double scale = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size() || !(scale > 0.0) || scale > 1.0) return wait;
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(wait.count()) * scale));
}

}  // namespace lwcore
