#pragma once
// Starting and ending the process trees of pack services.
#include <chrono>
#include <memory>

#include "foundation/error.hpp"
#include "foundation/process.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// The shell's processes: its job host and the one long-lived thread that starts every service and
// every run of the worker's program. Made once with the supervisor's state (SupervisorState) and kept
// for the life of the shell. Dropping it ends the starter thread (so every child started with
// kill_with_parent ends with it) and closes the host's jobs; a shell that ends any other way
// (SIGKILL included) leaves its jobs to the host's watchdog.
class ServiceJobs {
public:
    ServiceJobs();
    ~ServiceJobs();
    ServiceJobs(const ServiceJobs&) = delete;
    ServiceJobs& operator=(const ServiceJobs&) = delete;

    struct State;

private:
    friend fdn::Result<> open_service_jobs(ServiceJobs& jobs, const platform::Environment& env);
    friend fdn::Result<fdn::ChildProcess> start_service_process(ServiceJobs& jobs, fdn::ProcessSpec spec);
    std::unique_ptr<State> state_;
};

// Opens the shell's job host once (later calls give the first outcome): from then on every service
// starts in a job of its own, and its whole tree (own groups, sessions, double forks) ends with it and
// with the shell, however the shell ends. Opening ends what a shell that was killed left running, so
// its orphans hold no port any more. LW_JOB_FORM=marks keeps to the form without cgroups.
fdn::Result<> open_service_jobs(ServiceJobs& jobs, const platform::Environment& env);

// Starts the service from the jobs' own long-lived thread: a child started with kill_with_parent
// dies with the thread that started it, and launches run on short-lived threads. Needs
// open_service_jobs first.
fdn::Result<fdn::ChildProcess> start_service_process(ServiceJobs& jobs, fdn::ProcessSpec spec);

// How long a service is given to end on SIGTERM before its group is killed.
inline constexpr auto kStopGrace = std::chrono::milliseconds(3'000);

// Asks the service's group to end (SIGTERM), gives it `grace` to do so, then kills the group and
// every descendant. Errors are ignored: the tree is gone or beyond reach afterwards.
void stop_service_tree(fdn::ChildProcess& process, std::chrono::milliseconds grace);

// Ends the tree at once, without asking.
void kill_service_tree(fdn::ChildProcess& process);

// The supervisor's waits scaled by LW_SUPERVISOR_TIME_SCALE (a number above 0 and at most 1; tests
// shorten the waits with it), unchanged otherwise.
std::chrono::milliseconds scaled_wait(std::chrono::milliseconds wait, const platform::Environment& env);

}  // namespace lwcore
