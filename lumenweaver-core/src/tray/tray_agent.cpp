#include "tray/tray_agent.hpp"

#include <string>

#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kTrayAgentNotAvailableCode));
}
void log_not_yet(std::string_view what) { append_core_log(std::string(what) + " is not available yet in this build"); }
}  // namespace

fdn::Result<fdn::json::Value> probe_tray_presence(const platform::Environment&) {
    return not_yet("the tray presence probe");
}
fdn::Result<fdn::json::Value> tray_autostart_status(const platform::Environment&) {
    return not_yet("starting the tray at login");
}
fdn::Result<fdn::json::Value> tray_autostart_set(const platform::Environment&, bool) {
    return not_yet("starting the tray at login");
}
fdn::Result<fdn::json::Value> post_workspace_add(Desktop&, const platform::Environment&) {
    return not_yet("adding Rovoze workspaces");
}

void ensure_default_tray_startup(const std::filesystem::path&) { log_not_yet("the default tray login start"); }
void write_tray_heartbeat(bool) { log_not_yet("the tray heartbeat"); }
void tray_intent_poller(AppHandle) { log_not_yet("the pending tray intents poller"); }
void tray_heartbeat_loop(bool) { log_not_yet("the tray heartbeat loop"); }

}  // namespace lwcore
