// The synchronous commands: each reads its arguments, does its work on the loop thread and answers
// before it returns. Those named desktop_ pass the bridge caller check first.
#include "commands/command_handlers.hpp"
#include "packs/pack_store.hpp"
#include "supervisor/pack_works.hpp"
#include "tray/tray_agent.hpp"
#include "updater/updater.hpp"

namespace lwcore {

namespace {

fdn::Result<void> list_packs_command(Invoke& in) {
    in.answer(list_packs(in.state().supervisor_context()));
    return {};
}

fdn::Result<void> update_status_command(Invoke& in) {
    json::Value status = TRY(update_status_json());
    if (status.is_object() || status.is_ordered_object())
        status.set("currentVersion", in.state().manifest.core.version).set("isPackaged", in.state().is_packaged);
    in.answer(std::move(status));
    return {};
}

fdn::Result<void> update_install_command(Invoke& in) {
    in.answer(install_downloaded_update());
    return {};
}

fdn::Result<void> tray_autostart_set_command(Invoke& in) {
    const bool enabled = TRY(in.args.boolean("enabled"));
    in.answer(tray_autostart_set(in.services.env, enabled));
    return {};
}

fdn::Result<void> tray_autostart_status_command(Invoke& in) {
    in.answer(tray_autostart_status(in.services.env));
    return {};
}

fdn::Result<void> desktop_list_windows(Invoke& in) {
    const BridgeCaller caller = TRY(in.bridge_caller());
    in.answer(list_workbench_windows(in.app, in.bridge(), caller));
    return {};
}

fdn::Result<void> desktop_focus_window(Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    const BridgeCaller caller = TRY(in.bridge_caller());
    in.answer(focus_workbench_window(in.app, in.bridge(), caller, payload));
    return {};
}

fdn::Result<void> desktop_get_setup_state(Invoke& in) {
    const BridgeCaller caller = TRY(in.bridge_caller());
    in.answer(read_setup_state(in.state().data_dir, caller));
    return {};
}

fdn::Result<void> desktop_set_setup_state(Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    const BridgeCaller caller = TRY(in.bridge_caller());
    in.answer(write_setup_state(in.state().data_dir, caller, payload));
    return {};
}

fdn::Result<void> desktop_toggle_devtools(Invoke& in) {
    const BridgeCaller caller = TRY(in.bridge_caller());
    in.answer(toggle_devtools(in.app, caller));
    return {};
}

fdn::Result<void> desktop_permission_status(Invoke& in) {
    TRY(in.bridge_caller());
    in.answer(permission_status_report());
    return {};
}

fdn::Result<void> desktop_open_workspace_window(Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    const BridgeCaller caller = TRY(in.bridge_caller());
    in.answer(open_workspace_window(caller, payload));
    return {};
}

}  // namespace

void add_sync_commands(CommandTable& table) {
    table.insert({
        {"list_packs", list_packs_command},
        {"update_status", update_status_command},
        {"update_install", update_install_command},
        {"tray_autostart_set", tray_autostart_set_command},
        {"tray_autostart_status", tray_autostart_status_command},
        {"desktop_list_windows", desktop_list_windows},
        {"desktop_focus_window", desktop_focus_window},
        {"desktop_get_setup_state", desktop_get_setup_state},
        {"desktop_set_setup_state", desktop_set_setup_state},
        {"desktop_toggle_devtools", desktop_toggle_devtools},
        {"desktop_permission_status", desktop_permission_status},
        {"desktop_open_workspace_window", desktop_open_workspace_window},
    });
}

}  // namespace lwcore
