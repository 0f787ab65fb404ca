/*
 * Answers two tray entry points without doing their work: a workspace add returns an error
 * carrying kTrayAgentNotAvailableCode, while the poller writes one line to the core log and
 * returns, so a thread running it ends.
 */
#include "tray/tray_agent.hpp"

#include <string>

#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace {
std::unexpected<fdn::Error> tray_work_not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kTrayAgentNotAvailableCode));
}
void log_tray_work_not_yet(std::string_view what) {
    append_core_log(std::string(what) + " is not available yet in this build");
}
}  // namespace

fdn::Result<fdn::json::Value> post_workspace_add(Desktop&, const platform::Environment&) {
    return tray_work_not_yet("adding Rovoze workspaces");
}

void tray_intent_poller(AppHandle) { log_tray_work_not_yet("the pending tray intents poller"); }

}  // namespace lwcore
