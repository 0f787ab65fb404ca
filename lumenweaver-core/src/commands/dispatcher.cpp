#include "commands/dispatcher.hpp"

#include "app_config/permissions.hpp"
#include "commands/command_handlers.hpp"
#include "desktop_helpers/browser.hpp"
#include "windows/workspace_path.hpp"

namespace lwcore {

const std::vector<std::string>& dispatcher_command_names() {
    static const std::vector<std::string> names = [] {
        auto v = core_bridge_commands();
        v.emplace_back("authority_role_set");
        v.emplace_back("authority_role_status");
        return v;
    }();
    return names;
}

namespace {

// ---- The three commands answered here ---------------------------------------------------------------

// A workbench page now shows another folder, or none: its registration, its backend's supervisor
// entry and its window title follow. The two locks are taken one after the other, never together.
fdn::Result<void> desktop_notify_workspace_switch(const WorkbenchPart& part, Invoke& in) {
    const std::string dir = TRY(in.args.optional_text("dirPath")).value_or("");
    const BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    const std::string folder = TRY(normalize_workspace_path(dir));
    const WorkbenchRegistration& r = caller.registration;
    (void)set_workbench_folder(*part.bridge, caller.label, folder);
    (void)record_service_workspace(part.supervisor->context(), r.kind, r.port,
                                   folder.empty() ? std::nullopt : std::optional<std::string>(folder));
    for (const PackSpec& pack : part.supervisor->installation->manifest.packs) {
        if (pack.id != r.kind) continue;
        const std::string title = folder.empty() ? pack.name : window_title_for_path(folder) + " \u2014 " + pack.name;
        (void)in.tasks.windows.set_window_title(caller.label, title);
        break;
    }
    in.answer(json::Value::ordered_object().set("ok", true));
    return {};
}

// The shell never reports a folder as open in another window: every valid path answers false.
fdn::Result<void> desktop_is_workspace_open(const WorkbenchPart& part, Invoke& in) {
    const std::string dir = TRY(in.args.optional_text("dirPath")).value_or("");
    TRY(bridge_caller(*part.bridge, in));
    TRY(normalize_workspace_path(dir));
    in.answer(json::Value::ordered_object().set("open", false));
    return {};
}

// The system settings page a permission item points to. These pages have no handler on this
// platform; the opener's failure is the answer then. The opener is waited for off the loop thread.
fdn::Result<void> desktop_open_permission_settings(const WorkbenchPart& part, Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    TRY(bridge_caller(*part.bridge, in));
    const json::Value* kind = payload ? payload->find("kind") : nullptr;
    const std::string k = kind && kind->is_string() ? kind->as_string() : "general";
    std::string url = k == "screen"  ? "ms-settings:privacy-graphicscaptureprogrammatic"
                      : k == "files" ? "ms-settings:privacy-broadfilesystemaccess"
                                     : "ms-settings:privacy";
    run_work(in, [&opener = in.tasks.opener, url = std::move(url)]() -> fdn::Result<json::Value> {
        TRY(open_external_url(opener, url));
        return json::Value::ordered_object().set("ok", true).set("url", url);
    });
    return {};
}

CommandTable command_table(const ShellServices& services) {
    const WorkbenchPart workbench = workbench_part(services);
    CommandTable t{
        {"desktop_notify_workspace_switch", bind_part(workbench, desktop_notify_workspace_switch)},
        {"desktop_is_workspace_open", bind_part(workbench, desktop_is_workspace_open)},
        {"desktop_open_permission_settings", bind_part(workbench, desktop_open_permission_settings)},
    };
    add_sync_commands(t, services);
    add_task_commands(t, services);
    return t;
}

}  // namespace

InvokeHandler make_invoke_handler(const ShellServices& services) {
    auto table = std::make_shared<const CommandTable>(command_table(services));
    return [table = std::move(table), pool = services.pool](const DesktopRoles& desktop, const CommandCall& call,
                                                           const CommandReply& reply) {
        auto it = table->find(call.name);
        if (it == table->end()) return false;
        const ShellTasks tasks = shell_tasks(desktop, pool);
        Invoke in{tasks, call, reply, CommandArgs(call.name, call.args_json, call.bytes)};
        if (auto handled = it->second(in); !handled) reply(std::unexpected(std::move(handled).error()));
        return true;
    };
}

}  // namespace lwcore
