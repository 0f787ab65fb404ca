#pragma once
// The tray agent's works that the desktop commands call and that this build does not contain yet: each
// answers "<what> is not available yet in this build" with kTrayAgentNotAvailableCode. They take what
// their real bodies will work with, so that building one replaces its body and no caller.
#include <filesystem>
#include <string_view>

#include "desktop_helpers/app_handle.hpp"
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

// The start-up's tray works, not in this build either: each writes the shell log line "<what> is not
// available yet in this build" and returns.
// The login-start entry a fresh installation gets once (blocking; the start-up runs it on the pool).
void ensure_default_tray_startup(const std::filesystem::path& data_dir);
// The heartbeat file tray-agent.json, written once with the start's tray-only flag.
void write_tray_heartbeat(bool tray_only);
// Thread bodies the start-up starts: the poller of the tray's pending intents and the heartbeat that
// keeps tray-agent.json fresh. Without their works they end after the log line.
void tray_intent_poller(AppHandle app);
void tray_heartbeat_loop(bool tray_only);

}  // namespace lwcore
