#include "commands/dispatcher.hpp"

#include "app_config/permissions.hpp"
#include "commands/command_handlers.hpp"
#include "windows/browser.hpp"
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
fdn::Result<void> desktop_notify_workspace_switch(Invoke& in) {
    const std::string dir = TRY(in.args.optional_text("dirPath")).value_or("");
    const BridgeCaller caller = TRY(in.bridge_caller());
    const std::string folder = TRY(normalize_workspace_path(dir));
    const WorkbenchRegistration& r = caller.registration;
    (void)set_workbench_folder(in.bridge(), caller.label, folder);
    (void)record_service_workspace(in.state().supervisor_context(), r.kind, r.port,
                                   folder.empty() ? std::nullopt : std::optional<std::string>(folder));
    for (const PackSpec& pack : in.state().manifest.packs) {
        if (pack.id != r.kind) continue;
        const std::string title = folder.empty() ? pack.name : window_title_for_path(folder) + " \u2014 " + pack.name;
        (void)in.app.set_window_title(caller.label, title);
        break;
    }
    in.answer(json::Value::ordered_object().set("ok", true));
    return {};
}

// The shell never reports a folder as open in another window: every valid path answers false.
fdn::Result<void> desktop_is_workspace_open(Invoke& in) {
    const std::string dir = TRY(in.args.optional_text("dirPath")).value_or("");
    TRY(in.bridge_caller());
    TRY(normalize_workspace_path(dir));
    in.answer(json::Value::ordered_object().set("open", false));
    return {};
}

// The system settings page a permission item points to. These pages have no handler on this
// platform; the opener's failure is the answer then.
fdn::Result<void> desktop_open_permission_settings(Invoke& in) {
    const auto payload = TRY(in.args.optional_value("payload"));
    TRY(in.bridge_caller());
    const json::Value* kind = payload ? payload->find("kind") : nullptr;
    const std::string k = kind && kind->is_string() ? kind->as_string() : "general";
    const std::string url = k == "screen"  ? "ms-settings:privacy-graphicscaptureprogrammatic"
                            : k == "files" ? "ms-settings:privacy-broadfilesystemaccess"
                                           : "ms-settings:privacy";
    TRY(open_external_url(in.app, url));
    in.answer(json::Value::ordered_object().set("ok", true).set("url", url));
    return {};
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t{
            {"desktop_notify_workspace_switch", desktop_notify_workspace_switch},
            {"desktop_is_workspace_open", desktop_is_workspace_open},
            {"desktop_open_permission_settings", desktop_open_permission_settings},
        };
        add_sync_commands(t);
        add_task_commands(t);
        return t;
    }();
    return table;
}

}  // namespace

bool invoke_handler(const ShellServices& services, Desktop& app, const CommandCall& call, const CommandReply& reply) {
    const auto& table = command_table();
    auto it = table.find(call.name);
    if (it == table.end()) return false;
    Invoke in{services, app, call, reply, CommandArgs(call.name, call.args_json, call.bytes)};
    if (auto handled = it->second(in); !handled) reply(std::unexpected(std::move(handled).error()));
    return true;
}

InvokeHandler make_invoke_handler(std::shared_ptr<const ShellServices> services) {
    return [services = std::move(services)](Desktop& app, const CommandCall& call, const CommandReply& reply) {
        return invoke_handler(*services, app, call, reply);
    };
}

}  // namespace lwcore
