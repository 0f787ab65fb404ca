#pragma once
// The tray's workspace add: the user picks a folder and the local Rovoze gateway adds it as a Rovoze
// Workspace, the worker's command-line program standing in when the gateway cannot.
#include <string>

#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "sharing/sharing_state.hpp"
#include "tray/tray_agent_state.hpp"

namespace lwcore {

// One add (blocking: a worker, never the loop thread). While one add is in its interactive part
// (marking the intent, the Sharing window, the picker) every other add of the shell answers
// {"ok":false,"busy":true} at once and touches nothing. The add marks a pending add-workspace intent
// as shown, opens the Sharing window, shows the picker "Add Rovoze Workspace", and answers
// {"canceled":true,"ok":false} when it is cancelled; a chosen folder F is posted to the gateway's
// /api/local/workspaces/add as {"root":F,"source":"tray-picker"}, and the gateway's reply is the
// answer. When the gateway fails, cli_workspace_add's answer is; when both fail, "<gateway error>;
// <program error>". A Sharing window that cannot open fails the add with its own text. The gateway,
// the program and the record are those of the environment of Sharing's state, the shell's.
fdn::Result<fdn::json::Value> post_workspace_add(const ShellTasks& app, TrayAgentState& tray,
                                                 const std::shared_ptr<SharingState>& sharing,
                                                 const Installation& installation);

// `rovoze workspace add --root <folder> --source tray-picker`: {"ok":true,"root":F,"via":"rovoze-cli",
// "stdout":<its first 800 characters of output>} on exit code 0; otherwise "rovoze workspace add
// failed: <first 400 characters of its error output><first 800 of its output>". A program that cannot
// be found or started fails with the runner's text ("rovoze CLI unavailable: ...").
fdn::Result<fdn::json::Value> cli_workspace_add(const Installation& installation, ServiceJobs& jobs,
                                                const platform::Environment& env, const std::string& folder);

// Sets `shown` to true in tray-pending.json when the file holds an object whose `action` is
// "add-workspace" and that is not marked yet; the writer's other members keep their order. Any other
// content, or no readable file, is left as it is; a failed write is given back for the caller to drop.
fdn::Result<void> mark_workspace_intent_shown(const platform::Environment& env);

}  // namespace lwcore
