// The command tasks: each is bound to the part of the shell it works on, reads its arguments, passes
// the bridge caller check when its name begins with desktop_, copies what its work needs out of its
// part, and hands the work to the blocking pool (run_work). The works belong to their subsystems.
#include "commands/command_handlers.hpp"
#include "packs/pack_store.hpp"
#include "session_broker/session_broker.hpp"
#include "sharing/share_control.hpp"
#include "sharing/sharing_works.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/supervisor.hpp"
#include "tray/tray_agent.hpp"
#include "tray/tray_intents.hpp"
#include "tray/workspace_add.hpp"
#include "updater/updater.hpp"
#include "desktop_helpers/browser.hpp"
#include "desktop_helpers/window_helpers.hpp"
#include "sharing/sharing_window.hpp"

namespace lwcore {

namespace {

using Env = platform::Environment;

// The commands of the session broker first need a running broker.
fdn::Result<SessionBrokerHandle*> running_broker(const std::shared_ptr<SessionBrokerHandle>& broker) {
    // The broker is null when the bootstrap ran without the full start. The works call this on the
    // worker, so the failure becomes the result of the work instead of a refusal before it is
    // queued.
    if (!broker) return fdn::fail("Core session broker is not running");
    // The pointer is borrowed: it is good only while the caller holds its own shared_ptr, which is
    // why the works below capture the broker itself and not this result.
    return broker.get();
}

// ---- Pack store and supervisor ------------------------------------------------------------------------

fdn::Result<void> open_pack(const WorkbenchPart& part, Invoke& in) {
    // Arguments are read before anything is queued, here and in the commands below. A failed read
    // returns through TRY, and no work is started.
    std::string id = TRY(in.args.text("id"));
    auto dir = TRY(in.args.optional_text("dir"));
    // The handler returns while the work may still be waiting, so the lambda owns all it uses:
    // copies of the tasks and the part, and the strings moved in. Capturing `in` or a local by
    // reference would leave it dangling.
    run_work(in, [tasks = in.tasks, part, id = std::move(id), dir = std::move(dir)] {
        return open_pack_destination(tasks, part.destinations(), id, dir);
    });
    return {};
}

fdn::Result<void> stop_pack_command(const PackPart& part, Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    // context() is called when the work runs, not when it is queued, so time spent waiting for a
    // worker does not leave the work with an older context.
    run_work(in, [part, id = std::move(id)] { return stop_pack(part.supervisor->context(), id); });
    return {};
}

fdn::Result<void> install_pack(const PackPart& part, Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    const Installation& installation = *part.supervisor->installation;
    // Filled by position: feed base, target, data directory, then the pack id. The id is moved
    // from here and must not be read afterwards.
    PackInstallRequest request{installation.feed_base, installation.manifest.target, installation.data_dir, std::move(id)};
    // The loop and the pages are captured by reference, so both must outlive the work and the
    // progress events it posts.
    run_work(in, [&loop = in.tasks.loop, &pages = in.tasks.pages, part, request = std::move(request)] {
        // One event per chunk to each open window (emit reaches every window once).
        PackProgressSink progress = [&loop, &pages](const json::Value& payload) {
            // The sink is called from the worker, but pages are reached on the loop thread, hence
            // the post. The payload is turned into text first because the reference is only good
            // during this call, while the posted job runs later and needs its own copy.
            loop.post([&pages, text = json::to_compact(payload)] { pages.emit("lw:pack-progress", text); });
        };
        // One context is kept for the whole install, so the pack claims, the service hooks and the
        // environment all come from the same one.
        const SupervisorContext supervisor = part.supervisor->context();
        return install_pack_with_progress(request, progress, supervisor.pack_claims, pack_service_hooks(supervisor),
                                          supervisor.environment);
    });
    return {};
}

fdn::Result<void> fetch_pack_feed_command(const PackPart& part, Invoke& in) {
    run_work(in, [part] {
        // The installation is reached through the captured part, so the reference is taken inside
        // the work and does not depend on the handler's own `part` parameter.
        const Installation& installation = *part.supervisor->installation;
        return fetch_pack_feed(installation.feed_base, installation.manifest.target, part.supervisor->environment);
    });
    return {};
}

fdn::Result<void> apply_pending_upgrade_command(const PackPart& part, Invoke& in) {
    std::string id = TRY(in.args.text("id"));
    // Like stop_pack, the upgrade takes its context on the worker; the page's part in it is only
    // the pack id.
    run_work(in, [part, id = std::move(id)] {
        return apply_pending_upgrade(part.supervisor->context(), id);
    });
    return {};
}

fdn::Result<void> service_status(const PackPart& part, Invoke& in) {
    // The return type is spelled out because TRY returns a failure while the last line returns a
    // JSON value; the two would not deduce to one type.
    run_work(in, [part]() -> fdn::Result<json::Value> {
        // If the collection fails, the page gets that failure and not a document with only the log
        // directory in it.
        json::Value services = TRY(collect_service_status(part.supervisor->context()));
        const std::filesystem::path logs = part.supervisor->installation->data_dir / "logs";
        // An ordered object keeps the members as they are set, so "services" is written before
        // "logDir".
        return json::Value::ordered_object().set("services", std::move(services)).set("logDir", logs.string());
    });
    return {};
}

// ---- Updater ------------------------------------------------------------------------------------------

// Replies once the check, and the download of a newer release, has ended.
fdn::Result<void> update_check(const UpdaterPart& part, Invoke& in) {
    run_work(in, [tasks = in.tasks, part]() -> fdn::Result<json::Value> {
        // The last argument is true here, where the plugin's download passes false for its silent
        // check; otherwise both take the same path through the updater's record.
        return run_update_check(tasks, *part.updater, true);
    });
    return {};
}

// The updater plugin's commands. Each answers from a worker and goes through the updater's record, so
// that what a page starts is checked, held and installed as the shell's own checks are: "check" answers
// the newer signed release or null, "download" the status document its silent check ended with,
// "install" as update_install does, and "download_and_install" the two one after the other.
fdn::Result<void> updater_plugin_command(const UpdaterPart& part, Invoke& in) {
    // Takes what follows the bar: in "plugin:updater|check" the bar is at index 14, so the
    // operation is "check". Without a bar, npos + 1 wraps to 0 and the whole name would be kept.
    const std::string operation = in.call.name.substr(in.call.name.find('|') + 1);
    run_work(in, [handle = in.tasks, part, operation]() -> fdn::Result<json::Value> {
        if (operation == "check") return check_release_feed(handle, *part.updater);
        if (operation == "install") return install_downloaded_update(handle, *part.updater);
        // Reached by "download" and "download_and_install". A further plugin name added to the
        // table needs its own branch above, or it would run the check and then the install.
        json::Value document = run_update_check(handle, *part.updater, false);
        if (operation == "download") return document;
        // The check's document is dropped here; the install gets the same updater record and
        // answers with its own result, whatever the check ended with.
        return install_downloaded_update(handle, *part.updater);
    });
    return {};
}

// ---- Session broker and the sign-in page ------------------------------------------------------------

fdn::Result<void> session_broker_status(const SessionPart& part, Invoke& in) {
    // Capturing the shared_ptr keeps the broker alive until the status has been read, even if the
    // shell lets go of its own reference meanwhile.
    run_work(in, [broker = part.broker]() -> fdn::Result<json::Value> {
        return broker_session_status(*TRY(running_broker(broker)));
    });
    return {};
}

fdn::Result<void> logout_rovoze(const SessionPart& part, Invoke& in) {
    // As with the status, a missing broker is found on the worker, before logout_session is
    // called, and is answered as a failure.
    run_work(in, [broker = part.broker]() -> fdn::Result<json::Value> {
        return logout_session(*TRY(running_broker(broker)));
    });
    return {};
}

fdn::Result<void> open_rovoze_login(const SessionPart& part, Invoke& in) {
    run_work(in, [&opener = in.tasks.opener, broker = part.broker] {
        // Unlike the other broker commands, this one goes on without a broker: the login page is
        // then opened with no identity origin, and the choice of address is left to
        // open_login_page.
        return open_login_page(opener, broker ? std::optional<std::string>(broker->identity_origin) : std::nullopt);
    });
    return {};
}

fdn::Result<void> open_rovoze_website(const SessionPart& part, Invoke& in) {
    run_work(in, [&opener = in.tasks.opener, broker = part.broker]() -> fdn::Result<json::Value> {
        // The handoff needs a running broker, so this ends here without one and no browser is
        // opened.
        SessionBrokerHandle* running = TRY(running_broker(broker));
        // The handoff gets the means to open an address as a callback, so it works out the URL
        // while the opening itself goes through the shell's opener. That opener is held by
        // reference and must outlive the work.
        return open_website_with_handoff(*running, [&opener](std::string_view url) { return open_external_url(opener, url); });
    });
    return {};
}

// ---- Resource sharing ---------------------------------------------------------------------------------

fdn::Result<void> share_status(const SharingPart& part, Invoke& in) {
    // The broker is optional for the status: get() hands on null when there is none. Both
    // shared_ptrs are captured so that the raw pointer and the environment stay valid during the
    // work.
    run_work(in, [sharing = part.sharing, broker = part.broker] { return build_sharing_status(broker.get(), sharing->env()); });
    return {};
}

fdn::Result<void> share_control(const SharingPart& part, Invoke& in) {
    std::string action = TRY(in.args.text("action"));
    // The capture copies the environment out of Sharing's state, so the work needs nothing else of
    // that state. The action is passed on as the page wrote it; this handler does not compare it
    // with a list.
    run_work(in, [env = part.sharing->env(), action = std::move(action)] { return post_share_control(env, action); });
    return {};
}

fdn::Result<void> share_set_self_reserve(const SharingPart& part, Invoke& in) {
    std::string provider = TRY(in.args.text("provider"));
    // Both arguments must be read before the work is queued, so a bad seat count never leads to a
    // post with the provider alone.
    const std::uint32_t seats = TRY(in.args.u32("reservedSeats"));
    run_work(in, [env = part.sharing->env(), provider = std::move(provider), seats] {
        return post_self_reserve(env, provider, seats);
    });
    return {};
}

// A body passed on unchanged, null included.
fdn::Result<void> put_body(const SharingPart& part, Invoke& in, std::string_view path) {
    json::Value body = TRY(in.args.value("body"));
    // The path is captured as a view, not a copy, and is read after this function has returned.
    // Callers must therefore pass text that lives as long as the program, as the string literals
    // below do.
    run_work(in, [env = part.sharing->env(), path, body = std::move(body)] { return gateway_request(env, "PUT", path, body); });
    return {};
}

fdn::Result<void> share_schedule_put(const SharingPart& part, Invoke& in) {
    return put_body(part, in, "/api/local/share-schedule");
}
fdn::Result<void> share_policy_put(const SharingPart& part, Invoke& in) {
    return put_body(part, in, "/api/local/share-policy");
}

fdn::Result<void> share_purpose_set(const SharingPart& part, Invoke& in) {
    std::string home = TRY(in.args.text("home"));
    std::string purpose = TRY(in.args.text("purpose"));
    // A missing confirmDrain is sent as an explicit false, so draining must be asked for. With
    // home "h" and purpose "p" alone, the body is {"home":"h","purpose":"p","confirmDrain":false}.
    const bool confirm_drain = TRY(in.args.optional_boolean("confirmDrain")).value_or(false);
    json::Value body =
        json::Value::ordered_object().set("home", home).set("purpose", purpose).set("confirmDrain", confirm_drain);
    run_work(in, [env = part.sharing->env(), body = std::move(body)] {
        return gateway_request(env, "POST", "/api/local/share-purpose", body);
    });
    return {};
}

fdn::Result<void> share_resource_mode_set(const SharingPart& part, Invoke& in) {
    std::string home = TRY(in.args.text("home"));
    auto share_mode = TRY(in.args.optional_text("shareMode"));
    auto local_brain = TRY(in.args.optional_boolean("localBrain"));
    // Both settings are always present in the body, and one the page left out is sent as an empty
    // JSON value. The test is on the optional, not on the boolean inside it, so a localBrain of
    // false is sent as false and stays distinct from one not given.
    json::Value body = json::Value::ordered_object()
                           .set("home", home)
                           .set("shareMode", share_mode ? json::Value(*share_mode) : json::Value())
                           .set("localBrain", local_brain ? json::Value(*local_brain) : json::Value());
    run_work(in, [env = part.sharing->env(), body = std::move(body)] {
        return gateway_request(env, "POST", "/api/local/share-resource-mode", body);
    });
    return {};
}

fdn::Result<void> authority_role_status(const SharingPart& part, Invoke& in) {
    // Reads need only the environment; changing the role, below, also takes the installation and
    // the jobs.
    run_work(in, [env = part.sharing->env()] { return read_authority_role_status(env); });
    return {};
}

// The checks of confirm, role and tenant are the work's own.
fdn::Result<void> authority_role_set(const SharingPart& part, Invoke& in) {
    std::string role = TRY(in.args.text("role"));
    std::string tenant = TRY(in.args.text("tenantId"));
    // Required, unlike confirmDrain above: a call without it fails here instead of counting as
    // false.
    const bool confirm = TRY(in.args.boolean("confirm"));
    // The whole part is copied because the work reaches the installation, the jobs and Sharing's
    // state through it after the handler has returned.
    run_work(in, [part, role = std::move(role), tenant = std::move(tenant), confirm] {
        return set_authority_role(*part.installation, *part.jobs, part.sharing->env(), role, tenant, confirm);
    });
    return {};
}

fdn::Result<void> enroll_device(const SharingPart& part, Invoke& in) {
    std::string code = TRY(in.args.text("installCode"));
    run_work(in, [part, code = std::move(code)] {
        // Enrolling by code and connecting with the session both pass the enrollment gate of the
        // one shared SharingState, so they meet at the same gate. The broker may be null and is
        // handed on as a plain pointer, kept alive by the copied part.
        return enroll_with_install_code(part.sharing->enrollment(), *part.installation, *part.jobs,
                                        part.sharing->env(), part.broker.get(), code);
    });
    return {};
}

fdn::Result<void> connect_device(const SharingPart& part, Invoke& in) {
    run_work(in, [part] {
        // Takes no argument from the page: in place of an install code, the work has the broker to
        // go by, which may be null here too.
        return connect_with_core_session(part.sharing->enrollment(), *part.installation, *part.jobs,
                                         part.sharing->env(), part.broker.get());
    });
    return {};
}

// The Sharing panel opens in the foreground once the gateway is up, when the setup view shows the
// packaged page.
fdn::Result<void> start_local_gateway(const SharingPart& part, Invoke& in) {
    // The start runs on a worker and knows nothing of windows; it reaches them through these two
    // callbacks. They are called after this handler has returned, so they capture what they use
    // and not `in`.
    GatewayStartWindows windows{
        .setup_view_on_packaged_page =
            [&loop = in.tasks.loop, &desktop = in.tasks.windows] {
                // Window state is read on the loop thread. All three questions are asked in one
                // visit, so the window cannot change between them, and the answer comes back to
                // the worker.
                auto showing = call_on_loop<bool>(loop, [&desktop]() -> fdn::Result<bool> {
                    const std::string label(kSharingSetupLabel);
                    // The order matters: the window must exist before its visibility and address
                    // are asked for, and && stops at the first no. A hidden window, or one showing
                    // another address, counts as not showing the page.
                    return desktop.has_window(label) && desktop.is_window_visible(label) &&
                           desktop.window_url(label) == packaged_sharing_url();
                });
                // A failed visit to the loop counts as "not showing" and does not fail the gateway
                // start.
                return showing && *showing;
            },
        .open_sharing_panel = [tasks = in.tasks, sharing = part.sharing] {
            open_sharing_once(tasks, sharing, SharingOpenMode::Normal);
        }};
    run_work(in, [part, windows = std::move(windows)] {
        return start_gateway_for_account(*part.installation, *part.jobs, part.sharing->env(), part.broker.get(),
                                         windows);
    });
    return {};
}

fdn::Result<void> discard_stale_gateway_receipt(const SharingPart& part, Invoke& in) {
    const bool confirm = TRY(in.args.boolean("confirm"));
    // A false confirm is not refused here; it is passed on, and the work decides what to do with
    // it.
    run_work(in, [env = part.sharing->env(), confirm] { return discard_gateway_receipt(env, confirm); });
    return {};
}

fdn::Result<void> live_panel_url(const SharingPart& part, Invoke& in) {
    // The port is looked up on the worker just before the request, from the same environment, so a
    // port known earlier is not reused.
    run_work(in, [env = part.sharing->env()] { return request_live_panel_url(env, gateway_port(env)); });
    return {};
}

// The caller's window label and committed URL (none when it has none) go to the panel guard.
std::optional<std::string> caller_url(const Invoke& in) {
    // An empty address becomes "no value", so the guard can tell a window without a committed page
    // from one with an address to compare.
    if (in.call.page_url.empty()) return std::nullopt;
    return in.call.page_url;
}

fdn::Result<void> renew_sharing_panel_session(const SharingPart& part, Invoke& in) {
    // Label and address are taken from the call itself when it is queued. The work judges the page
    // that asked, even if the window has moved on by the time a worker is free.
    run_work(in, [sharing = part.sharing, label = in.call.window_label, url = caller_url(in)] {
        return renew_panel_session(sharing->env(), sharing->panels(), label, url);
    });
    return {};
}

fdn::Result<void> report_sharing_panel_session(const SharingPart& part, Invoke& in) {
    const bool authorized = TRY(in.args.boolean("authorized"));
    run_work(in, [sharing = part.sharing, label = in.call.window_label, url = caller_url(in),
                  authorized]() -> fdn::Result<json::Value> {
        // A report that is turned down leaves through TRY as a failure; an accepted one has
        // nothing to tell the page, hence the empty value below.
        TRY(record_panel_session_report(sharing->env(), sharing->panels(), label, url, authorized));
        return json::Value();
    });
    return {};
}

fdn::Result<void> pick_directory(Invoke& in) {
    // This command needs no part of the shell, only the dialogs, so it is put in the table without
    // bind_part. It runs on a worker because a person may take long to choose.
    run_work(in, [&dialogs = in.tasks.dialogs] { return choose_workspace_folder(dialogs); });
    return {};
}

fdn::Result<void> list_local_resources(const TrayPart& part, Invoke& in) {
    // The jobs come through the tray agent's state, which with_shared_parts builds over the
    // supervisor's own when the caller made none.
    run_work(in, [part] { return read_local_resources(*part.installation, *part.tray->jobs, part.env); });
    return {};
}

// The tray's works reach windows, dialogs and the shell log through the shell's tasks, and open Sharing
// through Sharing's state.
fdn::Result<void> fulfill_tray_intents(const TrayPart& part, Invoke& in) {
    run_work(in, [tasks = in.tasks, part] {
        return run_tray_intents(tasks, *part.tray, part.sharing, *part.installation);
    });
    return {};
}

// ---- Tray agent ---------------------------------------------------------------------------------------

fdn::Result<void> tray_presence(const TrayPart& part, Invoke& in) {
    run_work(in, [env = part.env] { return probe_tray_presence(env); });
    return {};
}

fdn::Result<void> add_workspace_folder(const TrayPart& part, Invoke& in) {
    // Takes the same four things as fulfill_tray_intents. The tasks and the part are copied, so
    // the tray and installation references passed on stay valid until the work ends.
    run_work(in, [tasks = in.tasks, part] {
        return post_workspace_add(tasks, *part.tray, part.sharing, *part.installation);
    });
    return {};
}

// ---- Desktop windows, pickers and paths --------------------------------------------------------------

fdn::Result<void> open_local_path(const LocalPathsPart& part, Invoke& in) {
    std::string path = TRY(in.args.text("path"));
    // Without "reveal" the path is opened; only an explicit true asks for it to be revealed.
    const bool reveal = TRY(in.args.optional_boolean("reveal")).value_or(false);
    run_work(in, [tasks = in.tasks, env = part.env, path = std::move(path), reveal] {
        return open_or_reveal_local_path(tasks, env, path, reveal);
    });
    return {};
}

fdn::Result<void> pick_and_open_folder(const LocalPathsPart& part, Invoke& in) {
    // The page gives no path here: the folder comes from the picker, and picking and opening are
    // one work.
    run_work(in, [tasks = in.tasks, env = part.env] { return open_picked_folder(tasks, env); });
    return {};
}

fdn::Result<void> pick_and_open_file(const LocalPathsPart& part, Invoke& in) {
    run_work(in, [tasks = in.tasks, env = part.env] { return open_picked_file(tasks, env); });
    return {};
}

fdn::Result<void> import_local_workspaces(const TrayPart& part, Invoke& in) {
    run_work(in, [part] { return import_workspaces_via_gateway(*part.installation, *part.tray->jobs, part.env); });
    return {};
}

fdn::Result<void> desktop_pick_file(const WorkbenchPart& part, Invoke& in) {
    auto options = TRY(in.args.optional_value("options"));
    // The check is made before the work is queued, so a caller that fails it never brings up a
    // dialog. The caller is then moved into the work, which needs it to pick on that window's
    // behalf.
    BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    run_work(in, [&dialogs = in.tasks.dialogs, env = part.env, caller = std::move(caller), options = std::move(options)] {
        return pick_file_for_workbench(dialogs, env, caller, options);
    });
    return {};
}

fdn::Result<void> desktop_pick_directory(const WorkbenchPart& part, Invoke& in) {
    // Options are optional and are not looked into here; an absent value reaches the picker as
    // such. The same order as desktop_pick_file holds: arguments, caller check, then the work.
    auto options = TRY(in.args.optional_value("options"));
    BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    run_work(in, [&dialogs = in.tasks.dialogs, env = part.env, caller = std::move(caller), options = std::move(options)] {
        return pick_directory_for_workbench(dialogs, env, caller, options);
    });
    return {};
}

fdn::Result<void> desktop_restart_backend(const WorkbenchPart& part, Invoke& in) {
    BridgeCaller caller = TRY(bridge_caller(*part.bridge, in));
    run_work(in, [tasks = in.tasks, part, caller = std::move(caller)] {
        // The checked caller goes along with the context, so what is restarted follows from the
        // window that asked and not from a name the page could supply.
        return restart_workbench_backend(tasks, part.supervisor->context(), caller);
    });
    return {};
}

fdn::Result<void> desktop_request_permissions(const WorkbenchPart& part, Invoke& in) {
    TRY(bridge_caller(*part.bridge, in));
    // Answers with the same report as desktop_permission_status, only from a worker. The caller is
    // checked first and then dropped, since the report takes nothing from it.
    run_work(in, [] { return permission_status_report(); });
    return {};
}

}  // namespace

// Binds each command name to its handler and the part it works on. Call it with the services
// completed by with_shared_parts: the handlers use the sharing and tray parts without a null
// check. The session broker alone may be null, as its users allow for that.
void add_task_commands(CommandTable& table, const ShellServices& services) {
    const PackPart packs = pack_part(services);
    const UpdaterPart updater{services.updater};
    const SessionPart session{services.session_broker};
    // Filled by position: sharing, broker, installation, jobs. The supervisor is dereferenced
    // right here, so it must be set before the table is built.
    const SharingPart sharing{services.sharing, services.session_broker, services.installation,
                              services.supervisor->jobs};
    const TrayPart tray{services.installation, services.env, services.tray, services.sharing};
    const LocalPathsPart paths{services.env};
    const WorkbenchPart workbench = workbench_part(services);
    // The four plugin:updater names share one handler, which tells them apart by the text after
    // the bar; a name changed here must still match the branches there.
    table.insert({
        {"open_pack", bind_part(workbench, open_pack)},
        {"stop_pack", bind_part(packs, stop_pack_command)},
        {"install_pack", bind_part(packs, install_pack)},
        {"fetch_pack_feed", bind_part(packs, fetch_pack_feed_command)},
        {"apply_pending_upgrade", bind_part(packs, apply_pending_upgrade_command)},
        {"service_status", bind_part(packs, service_status)},
        {"update_check", bind_part(updater, update_check)},
        {"plugin:updater|check", bind_part(updater, updater_plugin_command)},
        {"plugin:updater|download", bind_part(updater, updater_plugin_command)},
        {"plugin:updater|install", bind_part(updater, updater_plugin_command)},
        {"plugin:updater|download_and_install", bind_part(updater, updater_plugin_command)},
        {"session_broker_status", bind_part(session, session_broker_status)},
        {"logout_rovoze", bind_part(session, logout_rovoze)},
        {"open_rovoze_login", bind_part(session, open_rovoze_login)},
        {"open_rovoze_website", bind_part(session, open_rovoze_website)},
        {"share_status", bind_part(sharing, share_status)},
        {"share_control", bind_part(sharing, share_control)},
        {"share_set_self_reserve", bind_part(sharing, share_set_self_reserve)},
        {"share_schedule_put", bind_part(sharing, share_schedule_put)},
        {"share_policy_put", bind_part(sharing, share_policy_put)},
        {"share_purpose_set", bind_part(sharing, share_purpose_set)},
        {"share_resource_mode_set", bind_part(sharing, share_resource_mode_set)},
        {"authority_role_status", bind_part(sharing, authority_role_status)},
        {"authority_role_set", bind_part(sharing, authority_role_set)},
        {"enroll_device", bind_part(sharing, enroll_device)},
        {"connect_device", bind_part(sharing, connect_device)},
        {"start_local_gateway", bind_part(sharing, start_local_gateway)},
        {"discard_stale_gateway_receipt", bind_part(sharing, discard_stale_gateway_receipt)},
        {"live_panel_url", bind_part(sharing, live_panel_url)},
        {"renew_sharing_panel_session", bind_part(sharing, renew_sharing_panel_session)},
        {"report_sharing_panel_session", bind_part(sharing, report_sharing_panel_session)},
        {"pick_directory", pick_directory},
        {"list_local_resources", bind_part(tray, list_local_resources)},
        {"fulfill_tray_intents", bind_part(tray, fulfill_tray_intents)},
        {"tray_presence", bind_part(tray, tray_presence)},
        {"add_workspace_folder", bind_part(tray, add_workspace_folder)},
        {"open_local_path", bind_part(paths, open_local_path)},
        {"pick_and_open_folder", bind_part(paths, pick_and_open_folder)},
        {"pick_and_open_file", bind_part(paths, pick_and_open_file)},
        {"import_local_workspaces", bind_part(tray, import_local_workspaces)},
        {"desktop_pick_file", bind_part(workbench, desktop_pick_file)},
        {"desktop_pick_directory", bind_part(workbench, desktop_pick_directory)},
        {"desktop_restart_backend", bind_part(workbench, desktop_restart_backend)},
        {"desktop_request_permissions", bind_part(workbench, desktop_request_permissions)},
        {"desktop_open_app_window", bind_part(workbench, open_app_window_command)},
    });
}


}  // namespace lwcore
