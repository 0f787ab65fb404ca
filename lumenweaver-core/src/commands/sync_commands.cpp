// The synchronous commands: each reads its arguments, does its work on the loop thread and answers
// before it returns. Those named desktop_ pass the bridge caller check first.
#include "commands/command_handlers.hpp"
#include "packs/pack_store.hpp"
#include "supervisor/pack_works.hpp"
#include "tray/tray_agent.hpp"
#include "updater/updater.hpp"

namespace lwcore {

namespace {

fdn::Result<void> list_packs_command(const PackPart& part, Invoke& in) {
    // The supervisor's context is taken at the time of the call, and the whole listing is made
    // before the handler returns, so its cost falls on the loop thread.
    in.answer(list_packs(part.supervisor->context()));
    return {};
}

fdn::Result<void> update_status_command(const UpdaterPart& part, Invoke& in) {
    in.answer(part.updater->status_for_page());
    return {};
}

fdn::Result<void> update_install_command(const UpdaterPart& part, Invoke& in) {
    // No argument is read: the call gets only the tasks and the updater's record. The command
    // plugin:updater|install makes the same call, but from a worker.
    in.answer(install_downloaded_update(in.tasks, *part.updater));
    return {};
}

fdn::Result<void> tray_autostart_set_command(const TrayPart& part, Invoke& in) {
    // TRY returns a failed read from the handler at once, so the autostart setting is left alone
    // unless "enabled" could be read.
    const bool enabled = TRY(in.args.boolean("enabled"));
    in.answer(tray_autostart_set(part.env, enabled));
    return {};
}

fdn::Result<void> tray_autostart_status_command(const TrayPart& part, Invoke& in) {
    in.answer(tray_autostart_status(part.env));
    return {};
}

fdn::Result<void> desktop_list_windows(const WorkbenchPart& part, Invoke& in) {
    // Must come before the answer: a caller that fails the check leaves through TRY, and no window
    // list is made for it.
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    in.answer(list_workbench_windows(in.tasks.controls, *part.bridge, caller));
    return {};
}

fdn::Result<void> desktop_focus_window(const WorkbenchPart& part, Invoke& in) {
    // The payload is read ahead of the caller check, so when both would fail, the payload's
    // failure is the one returned. Nothing is focused until both have passed.
    const auto payload = TRY(in.args.optional_value("payload"));
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    in.answer(focus_workbench_window(in.tasks.windows, in.tasks.controls, *part.bridge, caller, payload));
    return {};
}

fdn::Result<void> desktop_get_setup_state(const WorkbenchPart& part, Invoke& in) {
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    in.answer(read_setup_state(part.supervisor->installation->data_dir, caller));
    return {};
}

// The payload with its members in the order the page wrote them, which the stored state keeps.
fdn::Result<std::optional<json::Value>> payload_in_page_order(const Invoke& in) {
    // This read settles whether there is a payload and gives the value to fall back on; the second
    // parse below is only for the order.
    auto payload = TRY(in.args.optional_value("payload"));
    if (!payload) return payload;
    // Parses the raw argument text again: {"payload":{"b":1,"a":2}} gives b before a. If that
    // parse fails or finds no payload member, the value read above is returned instead, so the
    // payload is kept even if its order is not.
    auto ordered = json::parse_value_in_text_order(in.call.args_json);
    const json::Value* member = ordered ? ordered->find("payload") : nullptr;
    if (member) return std::optional<json::Value>(*member);
    return payload;
}

fdn::Result<void> desktop_set_setup_state(const WorkbenchPart& part, Invoke& in) {
    const auto payload = TRY(payload_in_page_order(in));
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    in.answer(write_setup_state(part.supervisor->installation->data_dir, caller, payload));
    return {};
}

fdn::Result<void> desktop_toggle_devtools(const WorkbenchPart& part, Invoke& in) {
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    in.answer(toggle_devtools(in.tasks.controls, caller));
    return {};
}

fdn::Result<void> desktop_permission_status(const WorkbenchPart& part, Invoke& in) {
    // Only the outcome of the check matters here; the caller itself is dropped because the report
    // takes nothing from it.
    TRY(bridge_caller(*part.bridge, in));
    in.answer(permission_status_report());
    return {};
}

fdn::Result<void> desktop_open_workspace_window(const WorkbenchPart& part, Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    in.answer(open_workspace_window(caller, payload));
    return {};
}

}  // namespace

void add_sync_commands(CommandTable& table, const ShellServices& services) {
    const PackPart packs = pack_part(services);
    const UpdaterPart updater{services.updater};
    // Filled by position, so the order must follow the fields of TrayPart; add_task_commands
    // builds the same part with the same list.
    const TrayPart tray{services.installation, services.env, services.tray, services.sharing};
    const WorkbenchPart workbench = workbench_part(services);
    table.insert({
        {"list_packs", bind_part(packs, list_packs_command)},
        {"update_status", bind_part(updater, update_status_command)},
        {"update_install", bind_part(updater, update_install_command)},
        {"tray_autostart_set", bind_part(tray, tray_autostart_set_command)},
        {"tray_autostart_status", bind_part(tray, tray_autostart_status_command)},
        {"desktop_list_windows", bind_part(workbench, desktop_list_windows)},
        {"desktop_focus_window", bind_part(workbench, desktop_focus_window)},
        {"desktop_get_setup_state", bind_part(workbench, desktop_get_setup_state)},
        {"desktop_set_setup_state", bind_part(workbench, desktop_set_setup_state)},
        {"desktop_toggle_devtools", bind_part(workbench, desktop_toggle_devtools)},
        {"desktop_permission_status", bind_part(workbench, desktop_permission_status)},
        {"desktop_open_workspace_window", bind_part(workbench, desktop_open_workspace_window)},
    });
}

}  // namespace lwcore
