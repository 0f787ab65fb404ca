/*
 * Brings up a pack's local service and then, if wanted, its window. open_destination does the
 * waiting on a worker thread and passes the window work to the loop thread as small tasks. Whether
 * that work created a window decides the rest: a new one needs nothing more, while an existing one
 * is refreshed or told about the folder, as its pack requires, and then brought forward. For a
 * workbench, the label ties the window to its entry in the shared bridge registry.
 */
#include "windows/destination.hpp"

#include <algorithm>

#include "desktop_helpers/browser.hpp"
#include "desktop_helpers/window_helpers.hpp"
#include "foundation/url.hpp"
#include "sharing/live_panel.hpp"
#include "sharing/sharing_works.hpp"
#include "shell_log/shell_log.hpp"
#include "windows/bridge_scripts.hpp"
#include "windows/workspace_path.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

constexpr std::string_view kFlowRetired =
    "DU Ridor AZI is retired. Use LWC for workflow editing and Rovoze for tasks and run results.";
constexpr std::string_view kTicketRequired =
    "Team native Open requires an authorized local panel ticket. The unauthenticated gateway root is not a "
    "product surface.";
constexpr std::string_view kTeamRefused = "Team native Open refused a destination that is not a one-time local panel ticket";

// The live panel address of the Team service: the gateway's ticket answer's `url`, checked.
fdn::Result<std::string> team_panel_address(const platform::Environment& env, std::uint16_t port) {
    const json::Value ticket = TRY(request_live_panel_url(env, port));
    const json::Value* url = ticket.find("url");
    // A missing, non-text or unparsable address counts as no ticket at all. One that parses but
    // points elsewhere gets the refusal below instead.
    if (!url || !url->is_string() || !fdn::parse_url(url->as_string())) return fdn::fail(std::string(kTicketRequired));
    if (!is_team_panel_address(url->as_string(), port)) return fdn::fail(std::string(kTeamRefused));
    return url->as_string();
}

json::Value window_reply(std::uint16_t port, bool reused) {
    return json::Value::ordered_object().set("ok", true).set("port", port).set("reused", reused);
}

}  // namespace

bool is_team_panel_address(std::string_view text, std::uint16_t team_port) {
    auto url = fdn::parse_url(text);
    if (!url) return false;
    if (url->scheme() != "http" || url->host() != "127.0.0.1" || url->port() != team_port) return false;
    if (url->path() != "/panel" || url->has_credentials() || url->fragment()) return false;
    // The query as written: one pair, nothing percent-encoded.
    const auto query = url->query();
    if (!query || !query->starts_with("ticket=")) return false;
    // 7 is the length of "ticket=". A second pair such as "&x=1" stays in the rest and fails,
    // since "&" and "=" are not ticket characters.
    return is_valid_panel_ticket(query->substr(7));
}

// The payload is turned into text here, so the posted task holds no reference to the caller's
// value. The windows and pages objects are captured by reference and must still exist when the
// task runs. The result is success once the task is posted, whether or not the window is there by
// then.
fdn::Result<void> emit_menu_action(const ShellTasks& app, std::string label, const json::Value& payload) {
    app.loop.post([&windows = app.windows, &pages = app.pages, label = std::move(label), text = json::to_compact(payload)] {
        if (windows.has_window(label)) pages.emit("lwcode:menu-action", text, label);
    });
    return {};
}

std::optional<std::string> workspace_path_or_none(std::string_view text) {
    auto folder = normalize_workspace_path(text);
    if (!folder || folder->empty()) return std::nullopt;
    return std::move(*folder);
}

std::string refresh_failed_error(std::string_view pack_name, std::string_view cause) {
    return "cannot refresh " + std::string(pack_name) + " window: " + std::string(cause);
}

NavigationHandler team_navigation_handler(std::shared_ptr<const LinkDispatcher> links) {
    return [links = std::move(links)](const DesktopRoles&, const std::string&, const std::string& url) {
        // true lets the navigation go ahead and false cancels it. A tray link is cancelled even
        // when there is no dispatcher to take it.
        if (!is_tray_link(url)) return true;
        if (links) (void)links->dispatch(url);
        return false;
    };
}

fdn::Result<json::Value> open_destination(const ShellTasks& handle, const DestinationServices& services, std::string_view id,
                                          const std::optional<std::string>& workspace, bool open_window) {
    WindowHost& app = handle.windows;
    // Tested before the pack lookup, so the answer does not depend on whether the manifest has a
    // "flow" pack. Without a window the request goes on and can still start the service.
    if (open_window && id == "flow") return fdn::fail(std::string(kFlowRetired));
    SupervisorContext supervisor = services.supervisor->context();
    const auto& packs = supervisor.installation.manifest.packs;
    auto found = std::find_if(packs.begin(), packs.end(), [&](const PackSpec& p) { return p.id == id; });
    if (found == packs.end()) return fdn::fail("unknown pack: " + std::string(id));
    const PackSpec pack = *found;
    if (!pack.launchable()) return fdn::fail(pack.name + " is not a launchable workbench");

    const PackLaunch launched = TRY(launch_pack_service(supervisor, id, workspace));
    const std::uint16_t port = launched.port;
    const std::string port_text = std::to_string(port);
    if (launched.outcome == LaunchOutcome::AdoptedForeign)
        append_core_log("pack " + pack.id + " attached to an existing process already serving :" + port_text +
                        " (not started by Lumenweaver)");
    append_core_log("pack " + pack.id + " healthy on :" + port_text);
    if (!open_window)
        return json::Value::ordered_object().set("ok", true).set("port", port).set("outcome", outcome_name(launched.outcome));

    const bool team = pack.id == "team";
    const bool workbench = is_workbench_kind(pack.id);
    std::string url;
    if (team) {
        // A new address is requested for an existing window too, because a ticket works only once.
        url = TRY(team_panel_address(services.env, port));
        append_core_log("pack " + pack.id + " opening authorized local panel on :" + port_text);
    } else {
        url = "http://127.0.0.1:" + port_text + "/";
        if (auto parsed = fdn::parse_url(url); !parsed) return fdn::fail(fdn::Error::context("bad url", parsed.error()));
    }
    // For "build" on port 8080 this is "build-8080", the form that build_window_label makes and
    // check_bridge_caller takes apart, so the label and the page's port agree.
    const std::string label = pack.id + "-" + port_text;

    WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = pack.name;
    options.width = 1440;
    options.height = 900;
    options.min_width = 900;
    options.min_height = 600;
    options.scripts.emplace_back(confirm_dialog_script());
    options.on_new_window = open_new_window_in_browser(handle.pool);
    // The workbenches take dropped files in their pages.
    options.native_drag_drop = false;
    if (team) options.on_navigation = team_navigation_handler(services.links);
    if (workbench) options.scripts.push_back(bridge_init_script(supervisor.installation.manifest.core.version));
    // Whether the window exists and, when not, its creation are one step on the loop thread, so that
    // two opens at once make one window (the second brings it forward) and neither takes away the
    // registry entry of the other.
    const std::optional<std::string> folder = workspace;
    // The task works on its own copies of the options and services. Its false means that the
    // window was already there and that nothing was changed.
    const bool created = TRY(call_on_loop<bool>(handle.loop, [&app, services, options, folder, kind = pack.id, workbench, port]() -> fdn::Result<bool> {
        if (app.has_window(options.label)) return false;
        // Registered before the window exists, so that the page's first bridge call finds it.
        if (workbench) register_workbench_window(*services.bridge, options.label, kind, port, folder);
        // On failure the entry made just above has to go, or lookups would find a window that
        // never opened.
        if (auto built = app.create_window(options); !built) {
            if (workbench) unregister_workbench_window(*services.bridge, options.label);
            return fdn::fail(fdn::Error::context("cannot create window", built.error()));
        }
        // Listed only once the window exists, so a failed creation has nothing to take back here.
        std::lock_guard lock(services.pack_windows->mutex);
        services.pack_windows->windows.emplace_back(options.label, kind);
        return true;
    }));
    if (created) return window_reply(port, false);

    if (team) {
        // The open page was loaded with an earlier ticket, so it is moved to the new address
        // before the window is brought forward. If that fails, the function ends without focusing
        // the window.
        auto refreshed = call_on_loop<void>(handle.loop, [&app, label, url]() -> fdn::Result<void> { return app.navigate(label, url); });
        if (!refreshed) return fdn::fail(refresh_failed_error(pack.name, refreshed.error().message()));
    }
    if (workbench) {
        const auto wanted = workspace ? workspace_path_or_none(*workspace) : std::nullopt;
        const auto before = workbench_registration(*services.bridge, label);
        // No folder is passed, so the recorded one stays: the wanted folder goes to the page as an
        // event and is not written to the registry here.
        register_workbench_window(*services.bridge, label, pack.id, port);
        const bool had_folder = before && !before->workspace_folder.empty();
        // With /work/a recorded, asking for /work/b sends the event; asking for /work/a again, or
        // for no folder, sends none. A window with no recorded folder is sent any valid one.
        if (wanted && (!had_folder || before->workspace_folder != *wanted))
            (void)emit_menu_action(handle, label,
                                   json::Value::ordered_object().set("action", "open-workspace").set("dirPath", *wanted));
    }
    (void)call_on_loop<void>(handle.loop, [&app, &controls = handle.controls, label]() -> fdn::Result<void> {
        focus_window(app, controls, label);
        return {};
    });
    return window_reply(port, true);
}

}  // namespace lwcore
