// The command tasks: each takes its context, reads its arguments, passes the bridge caller check when
// its name begins with desktop_, copies what its work needs out of the shell state, and hands the work
// to the blocking pool (run_work). The works belong to their subsystems.
#include "commands/command_handlers.hpp"
#include "packs/pack_store.hpp"
#include "session_broker/session_broker.hpp"
#include "sharing/sharing_works.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/supervisor.hpp"
#include "tray/tray_agent.hpp"
#include "updater/updater.hpp"
#include "windows/browser.hpp"

namespace lwcore {

namespace {

using Env = platform::Environment;

// The commands of the session broker first need a running broker.
fdn::Result<SessionBrokerHandle*> running_broker(const std::shared_ptr<SessionBrokerHandle>& broker) {
    if (!broker) return fdn::fail("Core session broker is not running");
    return broker.get();
}

// ---- Pack store and supervisor ------------------------------------------------------------------------

fdn::Result<void> open_pack(Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    auto dir = TRY(in.args.optional_text("dir"));
    run_work(in, [&app = in.app, state = in.services.state, bridge = in.services.bridge, id = std::move(id),
                  dir = std::move(dir)] { return open_pack_destination(app, state->supervisor_context(), *bridge, id, dir); });
    return {};
}

fdn::Result<void> stop_pack_command(Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    run_work(in, [state = in.services.state, id = std::move(id)] { return stop_pack(state->supervisor_context(), id); });
    return {};
}

fdn::Result<void> install_pack(Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    PackInstallRequest request{in.state().feed_base, in.state().manifest.target, in.state().data_dir, std::move(id)};
    run_work(in, [&app = in.app, state = in.services.state, request = std::move(request)] {
        // One event per chunk to each open window (emit reaches every window once).
        PackProgressSink progress = [&app](const json::Value& payload) {
            app.post([&app, text = json::to_compact(payload)] { app.emit("lw:pack-progress", text); });
        };
        return install_pack_with_progress(request, progress, pack_service_hooks(state->supervisor_context()));
    });
    return {};
}

fdn::Result<void> fetch_pack_feed_command(Invoke& in) {
    run_work(in, [base = in.state().feed_base, target = in.state().manifest.target] { return fetch_pack_feed(base, target); });
    return {};
}

fdn::Result<void> apply_pending_upgrade_command(Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    run_work(in, [state = in.services.state, id = std::move(id)] {
        return apply_pending_upgrade(state->supervisor_context(), id);
    });
    return {};
}

fdn::Result<void> service_status(Invoke& in) {
    run_work(in, [state = in.services.state]() -> fdn::Result<json::Value> {
        json::Value services = TRY(collect_service_status(state->supervisor_context()));
        return json::Value::ordered_object().set("services", std::move(services)).set("logDir", (state->data_dir / "logs").string());
    });
    return {};
}

// ---- Updater ------------------------------------------------------------------------------------------

fdn::Result<void> update_check(Invoke& in) {
    run_work(in, [packaged = in.state().is_packaged] { return run_update_check(packaged); });
    return {};
}

// ---- Session broker and the sign-in page ------------------------------------------------------------

fdn::Result<void> session_broker_status(Invoke& in) {
    run_work(in, [broker = in.state().session_broker]() -> fdn::Result<json::Value> {
        return broker_session_status(*TRY(running_broker(broker)));
    });
    return {};
}

fdn::Result<void> logout_rovoze(Invoke& in) {
    run_work(in, [broker = in.state().session_broker]() -> fdn::Result<json::Value> {
        return logout_session(*TRY(running_broker(broker)));
    });
    return {};
}

fdn::Result<void> open_rovoze_login(Invoke& in) {
    run_work(in, [&app = in.app, broker = in.state().session_broker] {
        return open_login_page(app, broker ? std::optional<std::string>(broker->identity_origin) : std::nullopt);
    });
    return {};
}

fdn::Result<void> open_rovoze_website(Invoke& in) {
    run_work(in, [&app = in.app, broker = in.state().session_broker]() -> fdn::Result<json::Value> {
        SessionBrokerHandle* running = TRY(running_broker(broker));
        return open_website_with_handoff(*running, [&app](std::string_view url) { return open_external_url(app, url); });
    });
    return {};
}

// ---- Resource sharing ---------------------------------------------------------------------------------

fdn::Result<void> share_status(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env] { return build_sharing_status(app, env); });
    return {};
}

fdn::Result<void> share_control(Invoke& in) {
    std::string action = TRY(in.args.text("action"));
    run_work(in, [env = in.services.env, action = std::move(action)] { return post_share_control(env, action); });
    return {};
}

fdn::Result<void> share_set_self_reserve(Invoke& in) {
    std::string provider = TRY(in.args.text("provider"));
    const std::uint32_t seats = TRY(in.args.u32("reservedSeats"));
    run_work(in, [env = in.services.env, provider = std::move(provider), seats] {
        return post_self_reserve(env, provider, seats);
    });
    return {};
}

// A body passed on unchanged, null included.
fdn::Result<void> put_body(Invoke& in, std::string_view path) {
    json::Value body = TRY(in.args.value("body"));
    run_work(in, [env = in.services.env, path, body = std::move(body)] { return gateway_request(env, "PUT", path, body); });
    return {};
}

fdn::Result<void> share_schedule_put(Invoke& in) { return put_body(in, "/api/local/share-schedule"); }
fdn::Result<void> share_policy_put(Invoke& in) { return put_body(in, "/api/local/share-policy"); }

fdn::Result<void> share_purpose_set(Invoke& in) {
    std::string home = TRY(in.args.text("home"));
    std::string purpose = TRY(in.args.text("purpose"));
    const bool confirm_drain = TRY(in.args.optional_boolean("confirmDrain")).value_or(false);
    json::Value body =
        json::Value::ordered_object().set("home", home).set("purpose", purpose).set("confirmDrain", confirm_drain);
    run_work(in, [env = in.services.env, body = std::move(body)] {
        return gateway_request(env, "POST", "/api/local/share-purpose", body);
    });
    return {};
}

fdn::Result<void> share_resource_mode_set(Invoke& in) {
    std::string home = TRY(in.args.text("home"));
    auto share_mode = TRY(in.args.optional_text("shareMode"));
    auto local_brain = TRY(in.args.optional_boolean("localBrain"));
    json::Value body = json::Value::ordered_object()
                           .set("home", home)
                           .set("shareMode", share_mode ? json::Value(*share_mode) : json::Value())
                           .set("localBrain", local_brain ? json::Value(*local_brain) : json::Value());
    run_work(in, [env = in.services.env, body = std::move(body)] {
        return gateway_request(env, "POST", "/api/local/share-resource-mode", body);
    });
    return {};
}

fdn::Result<void> authority_role_status(Invoke& in) {
    run_work(in, [env = in.services.env] { return read_authority_role_status(env); });
    return {};
}

// The checks of confirm, role and tenant are the work's own.
fdn::Result<void> authority_role_set(Invoke& in) {
    std::string role = TRY(in.args.text("role"));
    std::string tenant = TRY(in.args.text("tenantId"));
    const bool confirm = TRY(in.args.boolean("confirm"));
    run_work(in, [&app = in.app, env = in.services.env, role = std::move(role), tenant = std::move(tenant), confirm] {
        return set_authority_role(app, env, role, tenant, confirm);
    });
    return {};
}

fdn::Result<void> enroll_device(Invoke& in) {
    std::string code = TRY(in.args.text("installCode"));
    run_work(in, [&app = in.app, env = in.services.env, broker = in.state().session_broker, code = std::move(code)] {
        return enroll_with_install_code(app, env, broker.get(), code);
    });
    return {};
}

fdn::Result<void> connect_device(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env, broker = in.state().session_broker] {
        return connect_with_core_session(app, env, broker.get());
    });
    return {};
}

fdn::Result<void> start_local_gateway(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env, broker = in.state().session_broker] {
        return start_gateway_for_account(app, env, broker.get());
    });
    return {};
}

fdn::Result<void> discard_stale_gateway_receipt(Invoke& in) {
    const bool confirm = TRY(in.args.boolean("confirm"));
    run_work(in, [env = in.services.env, confirm] { return discard_gateway_receipt(env, confirm); });
    return {};
}

fdn::Result<void> live_panel_url(Invoke& in) {
    run_work(in, [env = in.services.env] { return request_live_panel_url(env, gateway_port(env)); });
    return {};
}

// The caller's window label and committed URL (none when it has none) go to the panel guard.
std::optional<std::string> caller_url(const Invoke& in) {
    if (in.call.page_url.empty()) return std::nullopt;
    return in.call.page_url;
}

fdn::Result<void> renew_sharing_panel_session(Invoke& in) {
    run_work(in, [env = in.services.env, label = in.call.window_label, url = caller_url(in)] {
        return renew_panel_session(env, label, url);
    });
    return {};
}

fdn::Result<void> report_sharing_panel_session(Invoke& in) {
    const bool authorized = TRY(in.args.boolean("authorized"));
    run_work(in, [env = in.services.env, label = in.call.window_label, url = caller_url(in),
                  authorized]() -> fdn::Result<json::Value> {
        TRY(record_panel_session_report(env, label, url, authorized));
        return json::Value();
    });
    return {};
}

fdn::Result<void> pick_directory(Invoke& in) {
    run_work(in, [&app = in.app] { return choose_workspace_folder(app); });
    return {};
}

fdn::Result<void> list_local_resources(Invoke& in) {
    run_work(in, [env = in.services.env] { return read_local_resources(env); });
    return {};
}

fdn::Result<void> fulfill_tray_intents(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env] { return run_tray_intents(app, env); });
    return {};
}

// ---- Tray agent ---------------------------------------------------------------------------------------

fdn::Result<void> tray_presence(Invoke& in) {
    run_work(in, [env = in.services.env] { return probe_tray_presence(env); });
    return {};
}

fdn::Result<void> add_workspace_folder(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env] { return post_workspace_add(app, env); });
    return {};
}

// ---- Desktop windows, pickers and paths --------------------------------------------------------------

fdn::Result<void> open_local_path(Invoke& in) {
    std::string path = TRY(in.args.text("path"));
    const bool reveal = TRY(in.args.optional_boolean("reveal")).value_or(false);
    run_work(in, [&app = in.app, env = in.services.env, path = std::move(path), reveal] {
        return open_or_reveal_local_path(app, env, path, reveal);
    });
    return {};
}

fdn::Result<void> pick_and_open_folder(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env] { return open_picked_folder(app, env); });
    return {};
}

fdn::Result<void> pick_and_open_file(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env] { return open_picked_file(app, env); });
    return {};
}

fdn::Result<void> import_local_workspaces(Invoke& in) {
    run_work(in, [&app = in.app, env = in.services.env] { return import_workspaces_via_gateway(app, env); });
    return {};
}

fdn::Result<void> desktop_pick_file(Invoke& in) {
    auto options = TRY(in.args.optional_value("options"));
    BridgeCaller caller = TRY(in.bridge_caller());
    run_work(in, [&app = in.app, env = in.services.env, caller = std::move(caller), options = std::move(options)] {
        return pick_file_for_workbench(app, env, caller, options);
    });
    return {};
}

fdn::Result<void> desktop_pick_directory(Invoke& in) {
    auto options = TRY(in.args.optional_value("options"));
    BridgeCaller caller = TRY(in.bridge_caller());
    run_work(in, [&app = in.app, env = in.services.env, caller = std::move(caller), options = std::move(options)] {
        return pick_directory_for_workbench(app, env, caller, options);
    });
    return {};
}

fdn::Result<void> desktop_restart_backend(Invoke& in) {
    BridgeCaller caller = TRY(in.bridge_caller());
    run_work(in, [&app = in.app, state = in.services.state, caller = std::move(caller)] {
        return restart_workbench_backend(app, state->supervisor_context(), caller);
    });
    return {};
}

fdn::Result<void> desktop_request_permissions(Invoke& in) {
    TRY(in.bridge_caller());
    run_work(in, [] { return permission_status_report(); });
    return {};
}

}  // namespace

void add_task_commands(CommandTable& table) {
    table.insert({
        {"open_pack", open_pack},
        {"stop_pack", stop_pack_command},
        {"install_pack", install_pack},
        {"fetch_pack_feed", fetch_pack_feed_command},
        {"apply_pending_upgrade", apply_pending_upgrade_command},
        {"service_status", service_status},
        {"update_check", update_check},
        {"session_broker_status", session_broker_status},
        {"logout_rovoze", logout_rovoze},
        {"open_rovoze_login", open_rovoze_login},
        {"open_rovoze_website", open_rovoze_website},
        {"share_status", share_status},
        {"share_control", share_control},
        {"share_set_self_reserve", share_set_self_reserve},
        {"share_schedule_put", share_schedule_put},
        {"share_policy_put", share_policy_put},
        {"share_purpose_set", share_purpose_set},
        {"share_resource_mode_set", share_resource_mode_set},
        {"authority_role_status", authority_role_status},
        {"authority_role_set", authority_role_set},
        {"enroll_device", enroll_device},
        {"connect_device", connect_device},
        {"start_local_gateway", start_local_gateway},
        {"discard_stale_gateway_receipt", discard_stale_gateway_receipt},
        {"live_panel_url", live_panel_url},
        {"renew_sharing_panel_session", renew_sharing_panel_session},
        {"report_sharing_panel_session", report_sharing_panel_session},
        {"pick_directory", pick_directory},
        {"list_local_resources", list_local_resources},
        {"fulfill_tray_intents", fulfill_tray_intents},
        {"tray_presence", tray_presence},
        {"add_workspace_folder", add_workspace_folder},
        {"open_local_path", open_local_path},
        {"pick_and_open_folder", pick_and_open_folder},
        {"pick_and_open_file", pick_and_open_file},
        {"import_local_workspaces", import_local_workspaces},
        {"desktop_pick_file", desktop_pick_file},
        {"desktop_pick_directory", desktop_pick_directory},
        {"desktop_restart_backend", desktop_restart_backend},
        {"desktop_request_permissions", desktop_request_permissions},
        {"desktop_open_app_window", open_app_window_command},
    });
}

}  // namespace lwcore
