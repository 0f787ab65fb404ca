#include "tray/tray_agent.hpp"

#include <string>

namespace lwcore {

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kTrayAgentNotAvailableCode));
}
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

}  // namespace lwcore
