#pragma once
// The works of the desktop windows subsystem that the desktop commands call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "supervisor/supervisor.hpp"
#include "windows/bridge_state.hpp"
#include "windows/destination.hpp"

namespace lwcore {


// A workbench window that passed the caller check: its label and a copy of its registration.
struct BridgeCaller {
    std::string label;
    WorkbenchRegistration registration;
};

using WorkResult = fdn::Result<fdn::json::Value>;

// ---- Bridge commands answered on the loop thread --------------------------------------------------

// desktop_list_windows: the calling window alone (one window per workbench).
WorkResult list_workbench_windows(WindowControls& app, const BridgeState& bridge, const BridgeCaller& caller);
// desktop_focus_window: the calling window to the front, unless the payload's `windowId` (text) or
// `port` (a non-negative integer) names another one: then {ok: false, reason: "not-found"}.
WorkResult focus_workbench_window(WindowHost& windows, WindowControls& controls, const BridgeState& bridge,
                                  const BridgeCaller& caller, const std::optional<fdn::json::Value>& payload);
// desktop_get_setup_state / desktop_set_setup_state: "desktop-setup-state-<kind>.json" in the data folder.
WorkResult read_setup_state(const std::filesystem::path& data_dir, const BridgeCaller& caller);
WorkResult write_setup_state(const std::filesystem::path& data_dir, const BridgeCaller& caller,
                             const std::optional<fdn::json::Value>& payload);
// desktop_toggle_devtools: the caller's web inspector.
WorkResult toggle_devtools(WindowControls& app, const BridgeCaller& caller);
// desktop_permission_status and desktop_request_permissions: the permission report.
WorkResult permission_status_report();
// desktop_open_workspace_window: the caller switches to the payload's `dirPath` itself; the folder,
// normalised, must be a directory ("Directory not found: <folder>"). Opens no window.
WorkResult open_workspace_window(const BridgeCaller& caller, const std::optional<fdn::json::Value>& payload);

// ---- Works on the blocking pool ----------------------------------------------------------------------

// desktop_restart_backend: stop the caller's backend, recover its pack tree, launch it again and reload.
// A backend this shell did not start is refused ("the backend on :<port> was not started by
// Lumenweaver; restart it where it was started").
WorkResult restart_workbench_backend(const ShellTasks& app, const SupervisorContext& supervisor, const BridgeCaller& caller);
// desktop_pick_file / desktop_pick_directory: native pickers for the caller ("Choose File" and "Open
// Folder" unless the options give a title), starting near its workspace folder (windows/pickers.hpp);
// {canceled, path}.
WorkResult pick_file_for_workbench(DialogHost& app, const platform::Environment& env, const BridgeCaller& caller,
                                   const std::optional<fdn::json::Value>& options);
WorkResult pick_directory_for_workbench(DialogHost& app, const platform::Environment& env, const BridgeCaller& caller,
                                        const std::optional<fdn::json::Value>& options);
// open_local_path: the local gateway's reply to {path, reveal}; when the gateway cannot be asked, the
// path opened (or revealed) through the desktop: "path must be absolute", "path not found",
// "start failed: <cause>" / "explorer failed: <cause>", else {ok, path, kind, reveal}.
WorkResult open_or_reveal_local_path(const ShellTasks& app, const platform::Environment& env, const std::string& path,
                                     bool reveal);
// pick_and_open_folder / pick_and_open_file: the picker "Add Rovoze Workspace" or "Open file", then
// open_or_reveal_local_path; a cancelled picker answers {canceled: true, ok: false}.
WorkResult open_picked_folder(const ShellTasks& app, const platform::Environment& env);
WorkResult open_picked_file(const ShellTasks& app, const platform::Environment& env);
// The menu's Open Folder: the folder picker "Open Folder", then the chosen folder sent to the workbench
// window ({"action": "open-workspace", "dirPath": <folder>}) or opened in a new Build window; shows a
// failure to open Build in the dialog "Open Folder failed" (windows/flow_file.cpp).
void open_folder_from_menu(const ShellTasks& app, const DestinationServices& services);
// open_pack: the Sharing window for "team" (through Sharing's state, so that it meets the one open
// mark), else the pack's destination window.
WorkResult open_pack_destination(const ShellTasks& app, const DestinationServices& services, const std::string& id,
                                 const std::optional<std::string>& dir);

}  // namespace lwcore
