#pragma once
// The tray's workspace add as a menu runs it: the add, and its failure told to the user.
#include "desktop_helpers/shell_tasks.hpp"
#include "records/installation.hpp"
#include "sharing/sharing_state.hpp"
#include "tray/tray_agent_state.hpp"

namespace lwcore {

// post_workspace_add; whatever it answers (added, busy, cancelled) is dropped without a sign, and a
// failure is logged ("add Rovoze Workspace failed: {}") and shown in the dialog "Rovoze Workspace could
// not be added". Runs on the caller's thread; callers run it on a worker.
void report_workspace_add_failure(const ShellTasks& app, TrayAgentState& tray,
                                  const std::shared_ptr<SharingState>& sharing, const Installation& installation);

}  // namespace lwcore
