#pragma once
// The desktop's menus: the application's menu bar, a window's own, context menus, the shell's tray
// and the trays pages create, and the menu handler that hears the shell's own items.
//
// Threads: every member is called on the loop thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "platform/desktop_types.hpp"

namespace lwcore {

// The menu platform's own items: the desktop gives them its label, accelerator and behaviour and
// carries them out itself (editing commands on the window's page, the window's Fullscreen, Minimize,
// Hide and Close, an About box with the product's name and version); they never reach a menu handler
// or an item's on_activate.
enum class PredefinedItem { About, Hide, Minimize, CloseWindow, Undo, Redo, Cut, Copy, Paste, SelectAll, Fullscreen };

// "about", "hide", "minimize", "close-window", "undo", "redo", "cut", "copy", "paste", "select-all",
// "fullscreen".
std::string_view predefined_item_name(PredefinedItem item);
std::optional<PredefinedItem> predefined_item_from_name(std::string_view name);

struct MenuItem {
    enum class Kind { Action, Check, Separator, Submenu, Predefined };
    Kind kind = Kind::Action;
    // Which of the platform's items a Predefined item is.
    PredefinedItem predefined = PredefinedItem::About;
    std::string id;
    std::string text;
    // "CmdOrCtrl+Shift+O" style: modifiers CmdOrCtrl/Ctrl/Control, Shift, Alt, Super, then one key.
    std::string accelerator;
    bool enabled = true;
    bool checked = false;
    std::vector<MenuItem> items;
    // When set, choosing the item runs this instead of the desktop's menu handler (items that pages
    // build never reach the shell's own menu actions). The label is the window whose menu bar or
    // context menu held the item; empty for the tray.
    std::function<void(const DesktopRoles&, const std::string& window_label)> on_activate;

    static MenuItem action(std::string id, std::string text, std::string accelerator = {});
    static MenuItem separator();
    static MenuItem submenu(std::string text, std::vector<MenuItem> items);
    static MenuItem platform_item(PredefinedItem item);
};

// A tray icon that pages create at run time, beside the shell's own.
struct TrayState {
    std::string id;
    std::optional<Image> icon;  // none: the shell's picture
    std::string tooltip;
    std::string title;  // text beside the icon, where the panel shows one
    bool visible = true;
    std::vector<MenuItem> menu;
};

using MenuHandler = std::function<void(Desktop&, const std::string& item_id)>;

class MenuHost {
public:
    virtual void set_menu_bar(std::vector<MenuItem> items) = 0;
    // A window's own menu bar in place of the application's; none gives it the application's again.
    virtual void set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) = 0;
    // Shows a context menu over the window: at a point of its client area (physical pixels), or at
    // the pointer.
    virtual void popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) = 0;
    virtual fdn::Result<void> set_tray(std::string tooltip, std::vector<MenuItem> items) = 0;
    // Creates the page tray of that id, or brings it to this state.
    virtual fdn::Result<void> put_tray(const TrayState& tray) = 0;
    virtual void remove_tray(std::string_view id) = 0;
    // The pixels of a PNG picture, as a page gives a tray its icon (the headless desktop reads only
    // the size from its header).
    virtual fdn::Result<Image> decode_png(std::string_view bytes) const = 0;
    virtual void set_menu_handler(MenuHandler handler) = 0;

protected:
    ~MenuHost() = default;
};

// Width and height from a PNG's signature and header chunk; none when the bytes are not a PNG.
std::optional<Size> png_size(std::string_view bytes);
// The largest picture either desktop decodes, in pixels per side.
inline constexpr int kMaxImageSide = 4096;

// "CmdOrCtrl+Shift+O" as this platform shows it: "Ctrl+Shift+O" (CmdOrCtrl is the Ctrl key here).
std::string shown_accelerator(std::string_view accelerator);

// Converts "CmdOrCtrl+Shift+O" to the toolkit form "<Primary><Shift>o"; empty when not valid.
std::string toolkit_accelerator(std::string_view accelerator);

}  // namespace lwcore
