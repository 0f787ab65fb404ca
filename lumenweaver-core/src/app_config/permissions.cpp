/*
 * Decides whether a desktop command may run for a given window and page. build_table turns the
 * command lists into manifests of allow and deny permissions, picks the permissions to grant, and
 * writes them out as grants keyed by full command name. permission_table builds that table on
 * first use and hands out the same one afterwards. check_command needs only the grants: it looks
 * the command up, tests the page's origin and the labels, and refuses when no grant fits.
 */
#include "app_config/permissions.hpp"

#include <algorithm>
#include <cctype>


#include "app_config/embedded_pages.hpp"

namespace lwcore {

namespace {

// Bare names without a module prefix; each becomes a key of the grants exactly as written. A name
// added here is granted to local and loopback pages alike, and a shell command left out is refused
// even when it has a handler.
const char* const kCoreBridge[] = {
    "list_packs", "open_pack", "stop_pack", "fetch_pack_feed", "install_pack", "pick_directory",
    "open_local_path", "pick_and_open_folder", "pick_and_open_file", "add_workspace_folder",
    "import_local_workspaces", "list_local_resources", "fulfill_tray_intents", "live_panel_url",
    "renew_sharing_panel_session", "report_sharing_panel_session", "service_status", "share_status",
    "share_control", "share_set_self_reserve", "share_schedule_put", "share_policy_put", "share_purpose_set",
    "share_resource_mode_set", "tray_autostart_status", "tray_autostart_set", "tray_presence",
    "session_broker_status", "logout_rovoze", "open_rovoze_login", "open_rovoze_website", "enroll_device",
    "connect_device", "start_local_gateway", "discard_stale_gateway_receipt", "apply_pending_upgrade",
    "update_check", "update_install", "update_status", "desktop_pick_directory", "desktop_pick_file",
    "desktop_open_workspace_window", "desktop_list_windows", "desktop_focus_window",
    "desktop_notify_workspace_switch", "desktop_is_workspace_open", "desktop_get_setup_state",
    "desktop_set_setup_state", "desktop_permission_status", "desktop_request_permissions",
    "desktop_open_permission_settings", "desktop_restart_backend", "desktop_toggle_devtools",
    "desktop_open_app_window",
};

// The framework commands that this program knows, by manifest key: the commands in the module's
// default set first, then those it defines outside it.
struct ModuleCommands {
    const char* key;
    // These make up the module's default set, which build_table grants for the core modules and
    // the updater, so moving a name here from the other list opens it to pages there.
    std::vector<std::string> in_default;
    // These get allow and deny permissions too, but no grant until build_table names one by hand:
    // start_dragging is named there, while close of core:window is not and stays refused.
    std::vector<std::string> outside_default;
};

const std::vector<ModuleCommands>& framework_modules() {
    static const std::vector<ModuleCommands> modules = {
        {"core:app",
         {"version", "name", "identifier", "bundle_type", "register_listener", "remove_listener",
          "supports_multiple_windows", "framework_version"},
         {}},
        {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"core:menu",
         {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
          "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled",
          "set_accelerator", "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
          "set_checked", "set_icon"},
         {}},
        {"core:path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"core:resources", {"close"}, {}},
        {"core:tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
         {}},
        {"core:webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {"set_webview_size", "set_webview_position", "set_webview_focus", "webview_close", "reparent"}},
        {"core:window",
         {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
          "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
          "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
          "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
          "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
         {"start_dragging", "set_title", "close", "destroy", "show", "hide", "minimize", "maximize", "unmaximize",
          "set_focus", "set_size", "set_position", "set_fullscreen", "set_decorations"}},
        {"dialog", {}, {"open", "message", "save"}},
        {"opener", {}, {"open_url", "open_path", "reveal_item_in_dir"}},
        {"updater", {"check", "download", "install", "download_and_install"}, {}},
    };
    return modules;
}

std::string module_prefix(std::string_view key) {
    // "core:window" -> "plugin:window|", "dialog" -> "plugin:dialog|"
    auto colon = key.find(':');
    return "plugin:" + std::string(colon == std::string_view::npos ? key : key.substr(colon + 1)) + "|";
}

// Only permission ids take dashes; command names keep their underscores, so set_title gets the id
// allow-set-title for the command plugin:window|set_title.
std::string dashed(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Braces fill identifier, allow, deny and the two scopes in that order, so the command goes second
// in one entry and third in the other.
void add_allow_deny(PermissionManifest& m, const std::string& prefix, const std::string& cmd) {
    m.permissions["allow-" + dashed(cmd)] = {"allow-" + dashed(cmd), {prefix + cmd}, {}, {}, {}};
    m.permissions["deny-" + dashed(cmd)] = {"deny-" + dashed(cmd), {}, {prefix + cmd}, {}, {}};
}

// Works in two stages: the manifests first, then the grants, which look their commands up in the
// finished manifests. It must not call permission_table, whose static is still being initialized
// while this runs.
PermissionTable build_table() {
    PermissionTable t;
    PermissionManifest app;
    CommandPermission bridge{"core-bridge", core_bridge_commands(), {}, {}, {}};
    app.permissions["core-bridge"] = bridge;
    t.manifests["__app-acl__"] = app;

    PermissionManifest core;
    // Each entry needs a module of that name in framework_modules, because the grant loop below
    // reads its default set without checking that there is one.
    core.default_set = PermissionSet{"default", {"core:path:default", "core:event:default", "core:window:default",
                                                 "core:webview:default", "core:app:default", "core:image:default",
                                                 "core:resources:default", "core:menu:default", "core:tray:default"}};
    t.manifests["core"] = core;

    for (const auto& mod : framework_modules()) {
        PermissionManifest m;
        std::string prefix = module_prefix(mod.key);
        PermissionSet def{"default", {}};
        for (const auto& c : mod.in_default) {
            add_allow_deny(m, prefix, c);
            def.permissions.push_back("allow-" + dashed(c));
        }
        for (const auto& c : mod.outside_default) add_allow_deny(m, prefix, c);
        // The key is a plain char pointer, so it is wrapped in a view to compare the text and not
        // the addresses.
        if (std::string_view(mod.key) == "dialog") {
            // Ask and confirm dialogs are message dialogs with other buttons.
            m.permissions["allow-ask"] = {"allow-ask", {prefix + "message"}, {}, {}, {}};
            m.permissions["deny-ask"] = {"deny-ask", {}, {prefix + "message"}, {}, {}};
            m.permissions["allow-confirm"] = {"allow-confirm", {prefix + "message"}, {}, {}, {}};
            m.permissions["deny-confirm"] = {"deny-confirm", {}, {prefix + "message"}, {}, {}};
            // Fills the list that the loops left empty, since dialog has no commands in its
            // default. The set grants nothing by itself: the dialog grants are named one by one
            // below.
            def.permissions = {"allow-ask", "allow-confirm", "allow-message"};
        }
        if (std::string_view(mod.key) == "opener") {
            // Holds URL scopes and no command, so with its empty allow list it would yield no
            // grant.
            m.permissions["allow-default-urls"] = {"allow-default-urls", {}, {}, {"mailto:*", "tel:*", "http://*", "https://*"}, {}};
            def.permissions = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
        }
        // Stored only now, because the dialog and opener cases above may replace the list.
        m.default_set = def;
        t.manifests[mod.key] = m;
    }

    // The one capability: every window, local pages and loopback http pages.
    std::vector<std::pair<std::string, std::string>> granted;  // (manifest key, permission id)
    granted.emplace_back("__app-acl__", "core-bridge");
    for (const auto& set : t.manifests["core"].default_set->permissions) {
        // Cuts at the last colon, since the module keys contain one themselves: core:path:default
        // gives core:path.
        auto key = set.substr(0, set.rfind(':'));
        for (const auto& p : t.manifests[key].default_set->permissions) granted.emplace_back(key, p);
    }
    // start_dragging is outside the window default and gets its grants here. The other two are
    // already in it, so their commands end up with six grants instead of three, which changes no
    // answer because one match is enough.
    for (const char* p : {"allow-start-dragging", "allow-internal-toggle-maximize", "allow-is-maximized"})
        granted.emplace_back("core:window", p);
    granted.emplace_back("dialog", "allow-open");
    granted.emplace_back("dialog", "allow-message");
    // Opener grants are named singly, not taken from its default set; allow-open-url is not among
    // them, so plugin:opener|open_url is refused.
    granted.emplace_back("opener", "allow-open-path");
    granted.emplace_back("opener", "allow-reveal-item-in-dir");
    for (const auto& p : t.manifests["updater"].default_set->permissions) granted.emplace_back("updater", p);

    const std::vector<CommandGrant> three = {
        {OriginKind::Local, "", {"*"}, {}},
        {OriginKind::Remote, "http://127.0.0.1:*", {"*"}, {}},
        {OriginKind::Remote, "http://localhost:*", {"*"}, {}},
    };
    for (const auto& [key, id] : granted) {
        // at() throws for an unknown key or id, so a mistyped grant fails the first use of the
        // table instead of silently granting nothing.
        const auto& perm = t.manifests.at(key).permissions.at(id);
        for (const auto& cmd : perm.allow) {
            // Appends, because one command can be reached through more than one permission.
            auto& list = t.grants[cmd];
            list.insert(list.end(), three.begin(), three.end());
        }
    }
    return t;
}

}  // namespace

const std::vector<std::string>& core_bridge_commands() {
    static const std::vector<std::string> names(std::begin(kCoreBridge), std::end(kCoreBridge));
    return names;
}

const PermissionTable& permission_table() {
    // Initialization of a local static is thread-safe and the table is const afterwards, so
    // callers may keep the reference.
    static const PermissionTable table = build_table();
    return table;
}

// On a mismatch, goes back to the latest star and lets it take one more character. For a*c against
// abcc the star takes nothing, then b, then bc, and the last c ends both strings.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Iterative glob with single-star backtracking.
    std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < label.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[s])) {
            ++p, ++s;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Only the latest star is remembered: widening an earlier one could not find a match
            // that this one misses.
            star = p++;
            mark = s;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // With the label used up, only stars may be left over: ab* matches ab, but ab? does not.
    return p == pattern.size();
}

bool url_matches_pattern(std::string_view pattern, std::string_view url) {
    // Patterns have the form "<scheme>://<host>:*": that scheme and host, any port.
    if (!pattern.ends_with(":*")) return false;
    auto want = split_url(pattern.substr(0, pattern.size() - 2));
    auto parsed = split_url(url);
    // A pattern or URL that cannot be split matches nothing.
    return want && parsed && parsed->scheme == want->scheme && parsed->host == want->host;
}

// A command without grants and one called from the wrong page or window get the same refusal text.
fdn::Result<void> check_command(const PermissionTable& table, std::string_view command, const CallSite& site) {
    auto refuse = [&] { return fdn::fail("Command " + std::string(command) + " not allowed by ACL"); };
    auto it = table.grants.find(command);
    if (it == table.grants.end()) return refuse();
    const bool local = is_local_page_url(site.page_url);
    for (const auto& g : it->second) {
        // A local page is judged by Local grants alone; URL patterns are tried only for the other
        // pages.
        bool origin_ok = g.origin == OriginKind::Local ? local : (!local && url_matches_pattern(g.url_pattern, site.page_url));
        if (!origin_ok) continue;
        // A match in either list is enough, and an empty list matches nothing.
        bool label_ok = std::any_of(g.windows.begin(), g.windows.end(),
                                    [&](const auto& p) { return label_matches(p, site.window_label); }) ||
                        std::any_of(g.webviews.begin(), g.webviews.end(),
                                    [&](const auto& p) { return label_matches(p, site.webview_label); });
        if (label_ok) return {};
    }
    return refuse();
}

std::string command_not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

}  // namespace lwcore
