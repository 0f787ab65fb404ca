/*
 * Runs the workspace add for a menu and turns a failed result into a log line and a dialog with
 * the same error text; every other result ends the call silently.
 */
#include "tray/workspace_add_report.hpp"

#include "desktop_helpers/window_helpers.hpp"
#include "tray/workspace_add.hpp"

namespace lwcore {

void report_workspace_add_failure(const ShellTasks& app, TrayAgentState& tray,
                                  const std::shared_ptr<SharingState>& sharing, const Installation& installation) {
    auto added = post_workspace_add(app, tray, sharing, installation);
    if (added) return;
    app.write_log("add Rovoze Workspace failed: " + added.error().text);
    show_message_dialog(app, "Rovoze Workspace could not be added", added.error().text);
}

}  // namespace lwcore
