#pragma once
// Starting and ending the process trees of pack services.
#include <chrono>

#include "foundation/error.hpp"
#include "foundation/process.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// Opens the shell's job host once (later calls give the first outcome): from then on every service
// starts in a job of its own, and its whole tree (own groups, sessions, double forks) ends with it and
// with the shell, however the shell ends. Opening ends what a shell that was killed left running, so
// its orphans hold no port any more. LW_JOB_FORM=marks keeps to the form without cgroups.
fdn::Result<> open_service_jobs(const platform::Environment& env);

// Starts the service from the supervisor's own long-lived thread: a child started with
// kill_with_parent dies with the thread that started it, and launches run on short-lived threads.
// Needs open_service_jobs first.
fdn::Result<fdn::ChildProcess> start_service_process(fdn::ProcessSpec spec);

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
