/*
 * Turns the commands of workbench pages into JSON answers or errors. A bridge command gets a
 * caller whose window label and registration are already settled, and it takes the window, port,
 * pack and folder from there. Payload fields can refuse a focus request or supply setup data, but
 * they do not pick another window. The window commands act directly on the controls they are
 * handed, while the restart does its slow steps first and goes to the loop only to reload the
 * page.
 */
#include "windows/window_works.hpp"

#include "foundation/fs.hpp"
#include "packs/pack_recovery.hpp"
#include "sharing/sharing_window.hpp"
#include "shell_log/shell_log.hpp"
#include "windows/permission_guidance.hpp"
#include "windows/setup_state.hpp"
#include "windows/workspace_path.hpp"

namespace lwcore {

namespace json = fdn::json;

WorkResult list_workbench_windows(WindowControls& app, const BridgeState&, const BridgeCaller& caller) {
    const WorkbenchRegistration& r = caller.registration;
    // The window may have no state to give; it is then reported as not focused, and a missing
    // title becomes empty text.
    const auto state = app.window_state(caller.label);
    json::Value window = json::Value::ordered_object()
                             .set("windowId", caller.label)
                             .set("port", r.port)
                             .set("workDir", r.workspace_folder)
                             .set("workspaceName", window_title_for_path(r.workspace_folder))
                             .set("title", app.window_title(caller.label).value_or(""))
                             .set("isCurrent", true)
                             .set("isFocused", state && state->focused);
    json::Value list = json::Value::array();
    list.push(std::move(window));
    return list;
}

WorkResult focus_workbench_window(WindowHost& windows, WindowControls& controls, const BridgeState&,
                                  const BridgeCaller& caller, const std::optional<json::Value>& payload) {
    const WorkbenchRegistration& r = caller.registration;
    if (payload) {
        // A windowId that is not text and a port that is not a non-negative integer name nothing.
        const json::Value* id = payload->find("windowId");
        const json::Value* port = payload->find("port");
        // One mismatch is enough to refuse. For a caller "build" on port 5173,
        // {"windowId":"build","port":5174} is not found, while {"port":"5174"} is text, is passed
        // over, and the caller gets the focus. The type checks come first so that the values are
        // read only as what they are.
        if ((id && id->is_string() && id->as_string() != caller.label) || (port && port->is_u64() && port->as_u64() != r.port))
            return json::Value::ordered_object().set("ok", false).set("reason", "not-found");
    }
    focus_window(windows, controls, caller.label);
    return json::Value::ordered_object().set("ok", true).set("windowId", caller.label).set("port", r.port);
}

WorkResult read_setup_state(const std::filesystem::path& data_dir, const BridgeCaller& caller) {
    // The kind comes from the registration and not from the payload, so a page reaches only the
    // state of its own kind, and windows of one kind share it.
    return load_setup_state(data_dir, caller.registration.kind);
}

WorkResult write_setup_state(const std::filesystem::path& data_dir, const BridgeCaller& caller,
                             const std::optional<json::Value>& payload) {
    return store_setup_state(data_dir, caller.registration.kind, payload);
}

WorkResult toggle_devtools(WindowControls& app, const BridgeCaller& caller) {
    // The toggle goes out before the inspector is asked, so that the answer describes the state
    // after it.
    app.window_command(caller.label, WindowCommand::ToggleDevtools);
    // A window that cannot say counts as one whose inspector was opened.
    return json::Value::ordered_object().set("ok", true).set("open", app.inspector_open(caller.label).value_or(true));
}

WorkResult permission_status_report() { return permission_guidance(); }

WorkResult restart_workbench_backend(const ShellTasks& tasks, const SupervisorContext& supervisor, const BridgeCaller& caller) {
    const WorkbenchRegistration& r = caller.registration;
    const std::string& pack_id = r.kind;
    // Taking the supervised process has to come before the launch below, so that the launch does
    // not meet the old entry. The recovery pass is called from here only when there was no process
    // to take.
    if (!take_supervised_process(supervisor, pack_id))
        recover_pack_trees(supervisor.pack_claims, supervisor.installation.data_dir, pack_id, "workbench restart");
    append_core_log("pack " + pack_id + " restart requested from its workbench");
    // An empty folder means none, so the launch is given no folder instead of an empty path.
    const auto folder = r.workspace_folder.empty() ? std::nullopt : std::optional<std::string>(r.workspace_folder);
    const PackLaunch launched = TRY(launch_pack_service(supervisor, pack_id, folder));
    const std::string port = std::to_string(launched.port);
    // This check stands before the reload: a refused restart leaves the page where it is.
    if (launched.outcome == LaunchOutcome::AdoptedForeign)
        return fdn::fail("the backend on :" + port + " was not started by Lumenweaver; restart it where it was started");
    // The lambda borrows locals by reference, which holds because the call hands back the lambda's
    // own result before this function goes on.
    TRY(call_on_loop<void>(tasks.loop, [&app = tasks.windows, &caller, &port]() -> fdn::Result<void> {
        // The window may have closed during the launch. That is no failure: the answer is still
        // ok, with the new port.
        if (!app.has_window(caller.label)) return {};
        if (auto reloaded = app.navigate(caller.label, "http://127.0.0.1:" + port + "/"); !reloaded)
            return fdn::fail(fdn::Error::context("cannot reload workbench", reloaded.error()));
        return {};
    }));
    return json::Value::ordered_object().set("ok", true).set("port", launched.port);
}
WorkResult open_pack_destination(const ShellTasks& app, const DestinationServices& services, const std::string& id,
                                 const std::optional<std::string>& dir) {
    // "team" is no pack and is caught before the pack lookup; `dir` plays no part in it.
    if (id == "team") {
        TRY(open_sharing_window(app, services.sharing, SharingOpenMode::Normal));
        return json::Value::ordered_object().set("ok", true).set("window", "sharing");
    }
    return open_destination(app, services, id, dir, true);
}

}  // namespace lwcore
