#pragma once
// Inside the command layer: what the framework command handlers share. The handlers of one module
// live in one file (framework_app.cpp, framework_window.cpp, framework_path.cpp,
// framework_resources.cpp, framework_menu.cpp, framework_tray.cpp); the table that names them all is
// in framework_commands.cpp.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/framework_commands.hpp"
#include "foundation/json.hpp"

namespace lwcore {

namespace json = fdn::json;

// ---- Resources: what pages hold by number ---------------------------------------------------------

// A menu, submenu or menu item. The kinds are the page API's: "Menu", "Submenu", "MenuItem",
// "Check", "Icon" and "Predefined".
struct MenuNode {
    std::string kind;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::string accelerator;
    std::string predefined;  // the predefined item's name ("Copy", "Quit", ...)
    std::optional<Image> icon;
    std::vector<std::uint32_t> items;  // menus and submenus: their items, by resource number
};

struct TrayNode {
    TrayState state;  // without its menu, which comes from `menu`
    std::optional<std::uint32_t> menu;
};

struct Resource {
    std::string owner;  // the window whose page created it: menu events go there
    std::variant<Image, MenuNode, TrayNode> value;
};

// Nothing that pages create outgrows this many open resources, nor this many bytes of pixels.
inline constexpr std::size_t kMaxResources = 4096;
inline constexpr std::size_t kMaxPixelBytes = 256u << 20;

class FrameworkState {
public:
    FrameworkState(std::shared_ptr<const AppContext> context, platform::Environment env)
        : context(std::move(context)), env(std::move(env)) {}

    // Menu choices come later than the call that built the menu, and need the product's name.
    std::shared_ptr<const AppContext> context;
    platform::Environment env;
    std::map<std::uint32_t, Resource> resources;
    std::uint32_t next_rid = 1;
    std::uint64_t next_listener = 1;
    // The menus shown now: changes to them reach the desktop at once.
    std::optional<std::uint32_t> app_menu;
    std::map<std::string, std::uint32_t, std::less<>> window_menus;

    fdn::Result<std::uint32_t> add(std::string owner, std::variant<Image, MenuNode, TrayNode> value);
    // Fails when `more` bytes of pixels would take the open resources beyond kMaxPixelBytes.
    fdn::Result<void> room_for_pixels(std::size_t more) const;

    template <class T>
    fdn::Result<T*> get(std::uint32_t rid, std::string_view what) {
        auto it = resources.find(rid);
        if (it == resources.end()) return fdn::fail("no resource with id " + std::to_string(rid));
        if (auto* v = std::get_if<T>(&it->second.value)) return v;
        return fdn::fail("resource " + std::to_string(rid) + " is not " + std::string(what));
    }
};

// ---- Arguments -------------------------------------------------------------------------------------

// Required members fail with "missing argument {name}" or "argument {name} must be ...".
fdn::Result<std::string> text_arg(const json::Value& args, std::string_view name);
std::optional<std::string> optional_text(const json::Value& args, std::string_view name);
fdn::Result<bool> bool_arg(const json::Value& args, std::string_view name);
fdn::Result<std::int64_t> int_arg(const json::Value& args, std::string_view name);
// A whole number from a value (1 and 1.0 both count).
std::optional<std::int64_t> whole_number(const json::Value& v);
// A resource number: a number, or the first element of a [rid, ...] pair, or an object's "rid".
std::optional<std::uint32_t> resource_number(const json::Value& v);
fdn::Result<std::uint32_t> rid_arg(const json::Value& args, std::string_view name = "rid");
// Bytes as pages send them: an array of numbers 0..255, or a typed array's JSON form {"0": n, ...}.
fdn::Result<std::vector<std::uint8_t>> bytes_value(const json::Value& v, std::string_view name, std::size_t max);

// The window a window command acts on: its "label" argument, else the caller's own.
std::string target_label(const FrameworkCall& call);

// ---- Shared steps ----------------------------------------------------------------------------------

// An image given the page API's ways: an image resource number, a PNG file path, PNG bytes, or
// {rgba, width, height}.
fdn::Result<Image> image_value(const FrameworkCall& call, const json::Value& v);
// The menu of a resource as the desktop shows it, its choices wired back to this state.
std::vector<MenuItem> desktop_menu(const std::shared_ptr<FrameworkState>& state, std::uint32_t rid);
// Shows the current state of every menu and tray that is on screen.
void refresh_shown_menus(const DesktopRoles& desktop, const std::shared_ptr<FrameworkState>& state);
// After a menu or item ended: takes it out of every menu, menu bar and tray that showed it.
void close_menu_node(const DesktopRoles& desktop, const std::shared_ptr<FrameworkState>& state, std::uint32_t rid);
// {"rid": n, "id": "..."}
json::Value handle_json(std::uint32_t rid, std::string_view id);

// ---- Handlers, by module ---------------------------------------------------------------------------

using Reply = fdn::Result<json::Value>;

// app, event, dialog, opener, updater
Reply app_version(const FrameworkCall&);
Reply app_name(const FrameworkCall&);
Reply app_identifier(const FrameworkCall&);
Reply app_bundle_type(const FrameworkCall&);
Reply app_register_listener(const FrameworkCall&);
Reply app_remove_listener(const FrameworkCall&);
Reply app_supports_multiple_windows(const FrameworkCall&);
Reply app_framework_version(const FrameworkCall&);
Reply event_listen(const FrameworkCall&);
Reply event_unlisten(const FrameworkCall&);
Reply event_emit(const FrameworkCall&);
Reply event_emit_to(const FrameworkCall&);
void dialog_open(const FrameworkCall&, const PageReply&);
void dialog_message(const FrameworkCall&, const PageReply&);
Reply opener_open_path(const FrameworkCall&);
Reply opener_reveal_item_in_dir(const FrameworkCall&);
Reply updater_operation(const FrameworkCall&);

// window, webview
Reply window_get_all(const FrameworkCall&);
Reply window_scale_factor(const FrameworkCall&);
Reply window_inner_position(const FrameworkCall&);
Reply window_outer_position(const FrameworkCall&);
Reply window_inner_size(const FrameworkCall&);
Reply window_outer_size(const FrameworkCall&);
Reply window_is_fullscreen(const FrameworkCall&);
Reply window_is_minimized(const FrameworkCall&);
Reply window_is_maximized(const FrameworkCall&);
Reply window_is_focused(const FrameworkCall&);
Reply window_is_decorated(const FrameworkCall&);
Reply window_is_resizable(const FrameworkCall&);
Reply window_is_maximizable(const FrameworkCall&);
Reply window_is_minimizable(const FrameworkCall&);
Reply window_is_closable(const FrameworkCall&);
Reply window_is_visible(const FrameworkCall&);
Reply window_is_enabled(const FrameworkCall&);
Reply window_title(const FrameworkCall&);
Reply window_current_monitor(const FrameworkCall&);
Reply window_primary_monitor(const FrameworkCall&);
Reply window_monitor_from_point(const FrameworkCall&);
Reply window_available_monitors(const FrameworkCall&);
Reply window_cursor_position(const FrameworkCall&);
Reply window_theme(const FrameworkCall&);
Reply window_is_always_on_top(const FrameworkCall&);
Reply window_activity_name(const FrameworkCall&);
Reply window_scene_identifier(const FrameworkCall&);
Reply window_internal_toggle_maximize(const FrameworkCall&);
Reply window_start_dragging(const FrameworkCall&);
Reply webview_get_all(const FrameworkCall&);
Reply webview_position(const FrameworkCall&);
Reply webview_size(const FrameworkCall&);
Reply webview_internal_toggle_devtools(const FrameworkCall&);

// path
Reply path_resolve_directory(const FrameworkCall&);
Reply path_resolve(const FrameworkCall&);
Reply path_normalize(const FrameworkCall&);
Reply path_join(const FrameworkCall&);
Reply path_dirname(const FrameworkCall&);
Reply path_extname(const FrameworkCall&);
Reply path_basename(const FrameworkCall&);
Reply path_is_absolute(const FrameworkCall&);

// image, resources
Reply image_new(const FrameworkCall&);
Reply image_from_bytes(const FrameworkCall&);
Reply image_from_path(const FrameworkCall&);
Reply image_rgba(const FrameworkCall&);
Reply image_size(const FrameworkCall&);
Reply resources_close(const FrameworkCall&);

// menu
Reply menu_new(const FrameworkCall&);
Reply menu_append(const FrameworkCall&);
Reply menu_prepend(const FrameworkCall&);
Reply menu_insert(const FrameworkCall&);
Reply menu_remove(const FrameworkCall&);
Reply menu_remove_at(const FrameworkCall&);
Reply menu_items(const FrameworkCall&);
Reply menu_get(const FrameworkCall&);
Reply menu_popup(const FrameworkCall&);
Reply menu_create_default(const FrameworkCall&);
Reply menu_set_as_app_menu(const FrameworkCall&);
Reply menu_set_as_window_menu(const FrameworkCall&);
Reply menu_text(const FrameworkCall&);
Reply menu_set_text(const FrameworkCall&);
Reply menu_is_enabled(const FrameworkCall&);
Reply menu_set_enabled(const FrameworkCall&);
Reply menu_set_accelerator(const FrameworkCall&);
Reply menu_set_as_windows_menu_for_nsapp(const FrameworkCall&);
Reply menu_set_as_help_menu_for_nsapp(const FrameworkCall&);
Reply menu_is_checked(const FrameworkCall&);
Reply menu_set_checked(const FrameworkCall&);
Reply menu_set_icon(const FrameworkCall&);

// tray
Reply tray_new(const FrameworkCall&);
Reply tray_get_by_id(const FrameworkCall&);
Reply tray_remove_by_id(const FrameworkCall&);
Reply tray_set_icon(const FrameworkCall&);
Reply tray_set_menu(const FrameworkCall&);
Reply tray_set_tooltip(const FrameworkCall&);
Reply tray_set_title(const FrameworkCall&);
Reply tray_set_visible(const FrameworkCall&);
Reply tray_set_temp_dir_path(const FrameworkCall&);
Reply tray_set_icon_as_template(const FrameworkCall&);
Reply tray_set_icon_with_as_template(const FrameworkCall&);
Reply tray_set_show_menu_on_left_click(const FrameworkCall&);
// Shows a page tray in its current state, with its menu.
fdn::Result<void> show_tray(MenuHost& desktop, const std::shared_ptr<FrameworkState>& state, const TrayNode& tray);

}  // namespace lwcore
