/*
 * Takes a page's framework call from its full name to its handler and supplies what the handlers
 * share. `run_framework_command` finds the name in the table, parses the arguments and passes both
 * on in a `FrameworkCall`; handlers wrapped in `now` return a value or an error that becomes the
 * reply, while the dialog handlers reply themselves later. `FrameworkState` stores images, menu
 * nodes and trays under resource numbers and checks its limits before it stores one. The argument
 * helpers turn the page's loosely shaped JSON into typed values, or into an error text that names
 * the argument.
 */
#include "commands/framework_commands.hpp"

#include <cmath>

#include "app_config/permissions.hpp"
#include "commands/framework_modules.hpp"

namespace lwcore {

namespace {

// A handler that answers at once with a JSON value or an error text.
template <Reply (*F)(const FrameworkCall&)>
void now(const FrameworkCall& call, const PageReply& reply) {
    // `F` is a template argument and not a captured value, so each instance is a plain function
    // that fits the pointer type `FrameworkHandler`. Either branch calls the reply once.
    auto value = F(call);
    if (!value) return reply(fdn::fail(std::move(value).error()));
    reply(json::to_compact(*value));
}

}  // namespace

// The table is built on the first call and never changed after it, so references and iterators
// into it stay valid. `std::less<>` allows a lookup by `string_view` without building a string. A
// handler that must answer later goes in unwrapped, as the two dialog entries do.
const std::map<std::string, FrameworkHandler, std::less<>>& framework_commands() {
    static const std::map<std::string, FrameworkHandler, std::less<>> table = {
        {"plugin:app|version", now<app_version>},
        {"plugin:app|name", now<app_name>},
        {"plugin:app|identifier", now<app_identifier>},
        {"plugin:app|bundle_type", now<app_bundle_type>},
        {"plugin:app|register_listener", now<app_register_listener>},
        {"plugin:app|remove_listener", now<app_remove_listener>},
        {"plugin:app|supports_multiple_windows", now<app_supports_multiple_windows>},
        {"plugin:app|framework_version", now<app_framework_version>},

        {"plugin:event|listen", now<event_listen>},
        {"plugin:event|unlisten", now<event_unlisten>},
        {"plugin:event|emit", now<event_emit>},
        {"plugin:event|emit_to", now<event_emit_to>},

        {"plugin:image|new", now<image_new>},
        {"plugin:image|from_bytes", now<image_from_bytes>},
        {"plugin:image|from_path", now<image_from_path>},
        {"plugin:image|rgba", now<image_rgba>},
        {"plugin:image|size", now<image_size>},

        {"plugin:menu|new", now<menu_new>},
        {"plugin:menu|append", now<menu_append>},
        {"plugin:menu|prepend", now<menu_prepend>},
        {"plugin:menu|insert", now<menu_insert>},
        {"plugin:menu|remove", now<menu_remove>},
        {"plugin:menu|remove_at", now<menu_remove_at>},
        {"plugin:menu|items", now<menu_items>},
        {"plugin:menu|get", now<menu_get>},
        {"plugin:menu|popup", now<menu_popup>},
        {"plugin:menu|create_default", now<menu_create_default>},
        {"plugin:menu|set_as_app_menu", now<menu_set_as_app_menu>},
        {"plugin:menu|set_as_window_menu", now<menu_set_as_window_menu>},
        {"plugin:menu|text", now<menu_text>},
        {"plugin:menu|set_text", now<menu_set_text>},
        {"plugin:menu|is_enabled", now<menu_is_enabled>},
        {"plugin:menu|set_enabled", now<menu_set_enabled>},
        {"plugin:menu|set_accelerator", now<menu_set_accelerator>},
        {"plugin:menu|set_as_windows_menu_for_nsapp", now<menu_set_as_windows_menu_for_nsapp>},
        {"plugin:menu|set_as_help_menu_for_nsapp", now<menu_set_as_help_menu_for_nsapp>},
        {"plugin:menu|is_checked", now<menu_is_checked>},
        {"plugin:menu|set_checked", now<menu_set_checked>},
        {"plugin:menu|set_icon", now<menu_set_icon>},

        {"plugin:path|resolve_directory", now<path_resolve_directory>},
        {"plugin:path|resolve", now<path_resolve>},
        {"plugin:path|normalize", now<path_normalize>},
        {"plugin:path|join", now<path_join>},
        {"plugin:path|dirname", now<path_dirname>},
        {"plugin:path|extname", now<path_extname>},
        {"plugin:path|basename", now<path_basename>},
        {"plugin:path|is_absolute", now<path_is_absolute>},

        {"plugin:resources|close", now<resources_close>},

        {"plugin:tray|new", now<tray_new>},
        {"plugin:tray|get_by_id", now<tray_get_by_id>},
        {"plugin:tray|remove_by_id", now<tray_remove_by_id>},
        {"plugin:tray|set_icon", now<tray_set_icon>},
        {"plugin:tray|set_menu", now<tray_set_menu>},
        {"plugin:tray|set_tooltip", now<tray_set_tooltip>},
        {"plugin:tray|set_title", now<tray_set_title>},
        {"plugin:tray|set_visible", now<tray_set_visible>},
        {"plugin:tray|set_temp_dir_path", now<tray_set_temp_dir_path>},
        {"plugin:tray|set_icon_as_template", now<tray_set_icon_as_template>},
        {"plugin:tray|set_icon_with_as_template", now<tray_set_icon_with_as_template>},
        {"plugin:tray|set_show_menu_on_left_click", now<tray_set_show_menu_on_left_click>},

        {"plugin:webview|get_all_webviews", now<webview_get_all>},
        {"plugin:webview|webview_position", now<webview_position>},
        {"plugin:webview|webview_size", now<webview_size>},
        {"plugin:webview|internal_toggle_devtools", now<webview_internal_toggle_devtools>},

        {"plugin:window|get_all_windows", now<window_get_all>},
        {"plugin:window|scale_factor", now<window_scale_factor>},
        {"plugin:window|inner_position", now<window_inner_position>},
        {"plugin:window|outer_position", now<window_outer_position>},
        {"plugin:window|inner_size", now<window_inner_size>},
        {"plugin:window|outer_size", now<window_outer_size>},
        {"plugin:window|is_fullscreen", now<window_is_fullscreen>},
        {"plugin:window|is_minimized", now<window_is_minimized>},
        {"plugin:window|is_maximized", now<window_is_maximized>},
        {"plugin:window|is_focused", now<window_is_focused>},
        {"plugin:window|is_decorated", now<window_is_decorated>},
        {"plugin:window|is_resizable", now<window_is_resizable>},
        {"plugin:window|is_maximizable", now<window_is_maximizable>},
        {"plugin:window|is_minimizable", now<window_is_minimizable>},
        {"plugin:window|is_closable", now<window_is_closable>},
        {"plugin:window|is_visible", now<window_is_visible>},
        {"plugin:window|is_enabled", now<window_is_enabled>},
        {"plugin:window|title", now<window_title>},
        {"plugin:window|current_monitor", now<window_current_monitor>},
        {"plugin:window|primary_monitor", now<window_primary_monitor>},
        {"plugin:window|monitor_from_point", now<window_monitor_from_point>},
        {"plugin:window|available_monitors", now<window_available_monitors>},
        {"plugin:window|cursor_position", now<window_cursor_position>},
        {"plugin:window|theme", now<window_theme>},
        {"plugin:window|is_always_on_top", now<window_is_always_on_top>},
        {"plugin:window|activity_name", now<window_activity_name>},
        {"plugin:window|scene_identifier", now<window_scene_identifier>},
        {"plugin:window|internal_toggle_maximize", now<window_internal_toggle_maximize>},
        {"plugin:window|start_dragging", now<window_start_dragging>},

        {"plugin:dialog|open", dialog_open},
        {"plugin:dialog|message", dialog_message},

        {"plugin:opener|open_path", now<opener_open_path>},
        {"plugin:opener|reveal_item_in_dir", now<opener_reveal_item_in_dir>},

        {"plugin:updater|check", now<updater_operation>},
        {"plugin:updater|download", now<updater_operation>},
        {"plugin:updater|install", now<updater_operation>},
        {"plugin:updater|download_and_install", now<updater_operation>},
    };
    return table;
}

void run_framework_command(const DesktopRoles& desktop, const AppContext& context, const std::shared_ptr<FrameworkState>& state,
                           std::string_view window_label, const PageCall& call, const PageReply& reply) {
    const auto& table = framework_commands();
    auto it = table.find(call.command);
    // The name is settled before the arguments are parsed, so an unknown command with broken JSON
    // is reported as unknown.
    if (it == table.end()) return reply(fdn::fail(command_not_found_text(call.command)));
    // A call without argument text counts as one with an empty object, so commands that need no
    // arguments still run.
    auto args = json::parse_value(call.args_json.empty() ? std::string_view("{}") : std::string_view(call.args_json));
    if (!args) return reply(fdn::fail(fdn::Error::context("invalid arguments for " + call.command, args.error())));
    // JSON null is let through beside an object, and each argument then reads as missing; a list,
    // a number or a string is refused here once for all handlers.
    if (!args->is_object() && !args->is_null())
        return reply(fdn::fail("invalid arguments for " + call.command + ": the arguments must be an object"));
    // The call record lives on this stack frame and holds `context` and `state` by reference. A
    // handler that answers after it has returned must copy what it needs, as the dialogs do with
    // their options.
    FrameworkCall fc{desktop, context, state, std::string(window_label), call.command, std::move(*args)};
    it->second(fc, reply);
}

namespace {
// Counts picture data only, in bytes; a menu item or tray without an icon costs nothing. The last
// `std::get` relies on the tray being the one alternative left, so a new kind of resource needs
// its own test before it.
std::size_t pixel_bytes(const std::variant<Image, MenuNode, TrayNode>& v) {
    if (const auto* image = std::get_if<Image>(&v)) return image->rgba.size();
    if (const auto* menu = std::get_if<MenuNode>(&v)) return menu->icon ? menu->icon->rgba.size() : 0;
    const auto& tray = std::get<TrayNode>(v);
    return tray.state.icon ? tray.state.icon->rgba.size() : 0;
}
}  // namespace

// Menu items and trays hold copies of the pictures they show: they count as much as images.
fdn::Result<void> FrameworkState::room_for_pixels(std::size_t more) const {
    // The sum is taken afresh on each call, so there is no running total to keep in step when
    // pictures are replaced or closed. `more` is the size of the picture about to be stored, which
    // must not be in the table yet or it would count twice.
    std::size_t held = more;
    for (const auto& [rid, r] : resources) held += pixel_bytes(r.value);
    // A total of exactly the limit still passes. The shift turns bytes into MiB for the text:
    // 67108864 would read as 64.
    if (held > kMaxPixelBytes)
        return fdn::fail("the open images hold more than " + std::to_string(kMaxPixelBytes >> 20) + " MiB; close some first");
    return {};
}

// The state is shared because menu callbacks keep a weak pointer to it and do nothing once it is
// gone.
std::shared_ptr<FrameworkState> make_framework_state(std::shared_ptr<const AppContext> context,
                                                    platform::Environment env) {
    return std::make_shared<FrameworkState>(std::move(context), std::move(env));
}

fdn::Result<std::uint32_t> FrameworkState::add(std::string owner, std::variant<Image, MenuNode, TrayNode> value) {
    // Both limits are tested before a number is taken, so a refused resource leaves the table and
    // the counter as they were.
    if (resources.size() >= kMaxResources)
        return fdn::fail("too many open resources (" + std::to_string(kMaxResources) + "); close some first");
    TRY(room_for_pixels(pixel_bytes(value)));
    // Numbers only count up here; closing a resource does not free its number for the next one, so
    // an old number held by a page does not come to mean a newer resource.
    const std::uint32_t rid = next_rid++;
    resources.emplace(rid, Resource{std::move(owner), std::move(value)});
    return rid;
}

// ---- Arguments -------------------------------------------------------------------------------------

fdn::Result<std::string> text_arg(const json::Value& args, std::string_view name) {
    const auto* v = args.find(name);
    // A missing argument and an explicit null give the same error, and a wrong type gives another.
    // An empty string passes; callers that need text must test for it.
    if (!v || v->is_null()) return fdn::fail("missing argument " + std::string(name));
    if (!v->is_string()) return fdn::fail("argument " + std::string(name) + " must be a string");
    return v->as_string();
}

std::optional<std::string> optional_text(const json::Value& args, std::string_view name) {
    const auto* v = args.find(name);
    // Unlike `text_arg` this never fails: null or a value of another type reads as not given, so
    // the caller's default applies to a mistyped argument too.
    if (!v || !v->is_string()) return std::nullopt;
    return v->as_string();
}

fdn::Result<bool> bool_arg(const json::Value& args, std::string_view name) {
    const auto* v = args.find(name);
    if (!v || v->is_null()) return fdn::fail("missing argument " + std::string(name));
    // Nothing is converted: 0, 1 and "true" are errors.
    if (!v->is_bool()) return fdn::fail("argument " + std::string(name) + " must be true or false");
    return v->as_bool();
}

// JSON numbers may arrive as unsigned, signed or floating point, and this brings the three to one
// type. 3 and 3.0 both give 3; 3.5, true and "3" give nothing.
std::optional<std::int64_t> whole_number(const json::Value& v) {
    if (v.is_u64()) {
        // Tested before the cast, which would turn a larger value into a negative one.
        if (v.as_u64() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v.as_u64());
    }
    if (v.is_i64()) return v.as_i64();
    if (v.is_double()) {
        const double d = v.as_double();
        // The bound lies just under 2^53 (9007199254740992), up to which a double holds every
        // whole number exactly. It also keeps the cast in range, since converting a double too
        // large for the target is undefined.
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

fdn::Result<std::int64_t> int_arg(const json::Value& args, std::string_view name) {
    const auto* v = args.find(name);
    if (!v || v->is_null()) return fdn::fail("missing argument " + std::string(name));
    auto n = whole_number(*v);
    if (!n) return fdn::fail("argument " + std::string(name) + " must be a whole number");
    return *n;
}

// Reads the shapes in which pages pass a resource: 3, [3, "Submenu"] or {"rid": 3}. For a list
// only its first entry counts, and that must be the plain number; an empty list or an object
// without "rid" gives nothing.
std::optional<std::uint32_t> resource_number(const json::Value& v) {
    const json::Value* n = &v;
    if (v.is_array() && !v.as_array().empty()) n = &v.as_array().front();
    if (v.is_object()) n = v.find("rid");
    if (!n) return std::nullopt;
    auto whole = whole_number(*n);
    // Zero and negative numbers are never resources. The upper test must precede the cast, which
    // would cut 4294967297 down to 1 and name another resource.
    if (!whole || *whole <= 0 || *whole > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*whole);
}

fdn::Result<std::uint32_t> rid_arg(const json::Value& args, std::string_view name) {
    const auto* v = args.find(name);
    if (!v || v->is_null()) return fdn::fail("missing argument " + std::string(name));
    // Only the form of the number is checked; whether such a resource is open shows when it is
    // looked up.
    auto rid = resource_number(*v);
    if (!rid) return fdn::fail("argument " + std::string(name) + " must be a resource id");
    return *rid;
}

fdn::Result<std::vector<std::uint8_t>> bytes_value(const json::Value& v, std::string_view name, std::size_t max) {
    const std::string what = "argument " + std::string(name);
    auto byte = [&](const json::Value& x) -> fdn::Result<std::uint8_t> {
        auto n = whole_number(x);
        // The range is tested before the cast, as 256 would otherwise silently become 0.
        if (!n || *n < 0 || *n > 255) return fdn::fail(what + " must hold numbers from 0 to 255");
        return static_cast<std::uint8_t>(*n);
    };
    std::vector<std::uint8_t> out;
    if (v.is_array()) {
        // The size is compared with `max` before any memory is reserved for it.
        if (v.as_array().size() > max) return fdn::fail(what + " holds more than " + std::to_string(max) + " bytes");
        out.reserve(v.as_array().size());
        for (const auto& x : v.as_array()) out.push_back(TRY(byte(x)));
        return out;
    }
    if (v.is_object()) {
        // A typed array written as JSON: {"0": 137, "1": 80, ...}, names in byte order.
        const auto& o = v.as_object();
        if (o.size() > max) return fdn::fail(what + " holds more than " + std::to_string(max) + " bytes");
        // An object of n members must name each index from 0 to n-1 once. Each index is below n
        // and none may repeat, so n accepted members fill all n slots and no zero from this line
        // is left over. {"0": 1, "2": 3} fails: it has two members, and 2 is not below 2.
        out.assign(o.size(), 0);
        std::vector<bool> seen(o.size(), false);
        for (const auto& [key, x] : o) {
            std::size_t index = 0;
            // Leading zeros are refused so that "01" cannot stand for "1", and ten digits at most
            // keep the sum well within 64 bits.
            bool digits = !key.empty() && key.size() <= 10 && (key == "0" || key.front() != '0');
            for (char c : key) {
                digits = digits && c >= '0' && c <= '9';
                if (digits) index = index * 10 + static_cast<std::size_t>(c - '0');
            }
            if (!digits || index >= o.size() || seen[index]) return fdn::fail(what + " must be an array of bytes");
            seen[index] = true;
            out[index] = TRY(byte(x));
        }
        return out;
    }
    return fdn::fail(what + " must be an array of bytes");
}

// An empty label means the calling window, just like a missing one. The label is not checked
// against the open windows here.
std::string target_label(const FrameworkCall& call) {
    if (auto label = optional_text(call.args, "label"); label && !label->empty()) return *label;
    return call.window_label;
}

json::Value handle_json(std::uint32_t rid, std::string_view id) {
    json::Value v = json::Value::object();
    v.set("rid", rid).set("id", id);
    return v;
}

}  // namespace lwcore
