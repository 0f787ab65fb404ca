#pragma once
// The tray agent's works that the desktop commands call and that this build does not contain yet: each
// answers "<what> is not available yet in this build" with kTrayAgentNotAvailableCode. They take what
// their real bodies will work with, so that building one replaces its body and no caller.
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/desktop.hpp"
#include "platform/environment.hpp"

namespace lwcore {

inline constexpr std::string_view kTrayAgentNotAvailableCode = "TRAY_AGENT_NOT_AVAILABLE";

// tray_presence: the heartbeat file, the running process and the installed program.
fdn::Result<fdn::json::Value> probe_tray_presence(const platform::Environment& env);
// tray_autostart_status / tray_autostart_set: the login-start entry that starts the shell tray-only.
fdn::Result<fdn::json::Value> tray_autostart_status(const platform::Environment& env);
fdn::Result<fdn::json::Value> tray_autostart_set(const platform::Environment& env, bool enabled);
// add_workspace_folder: the Sharing window, the folder picker, then the gateway's add route.
fdn::Result<fdn::json::Value> post_workspace_add(Desktop& app, const platform::Environment& env);

}  // namespace lwcore
