#pragma once
// The tray agent's state in one shell (the tray icon's own is platform's TrayState): made once with
// the shell's services and handed to the tray's works (the menus, the intent poller, the commands).
#include <atomic>
#include <memory>

#include "supervisor/service_process.hpp"

namespace lwcore {

struct TrayAgentState {
    explicit TrayAgentState(std::shared_ptr<ServiceJobs> jobs) : jobs(std::move(jobs)) {}
    TrayAgentState(const TrayAgentState&) = delete;
    TrayAgentState& operator=(const TrayAgentState&) = delete;

    // The shell's jobs (the supervisor's), in which the worker's program runs.
    const std::shared_ptr<ServiceJobs> jobs;
    // A workspace add is in its interactive part (marking the intent, the Sharing window, the
    // picker): one at a time, whichever thread or menu asks.
    std::atomic<bool> workspace_add_in_progress{false};
};

}  // namespace lwcore
