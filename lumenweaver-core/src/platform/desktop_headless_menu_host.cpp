// The headless desktop's menus and trays: kept as given, chosen by id as a click would.
#include "platform/desktop_headless.hpp"

namespace lwcore {

namespace {

// Keeps the menu bar, the window menus, the last popup and the trays as plain item trees, and
// turns an id into what a click would do. The setters replace a whole tree and log a summary, and
// print_menus walks the bar and the tray menu to log them item by item. activate_menu_item
// searches the trees depth first, takes the first enabled match and runs its own callback or else
// the shared handler. Window menus live in the shared window table, so they go away with their
// window.
const MenuItem* find_enabled_item(const std::vector<MenuItem>& items, const std::string& id) {
    for (const auto& m : items) {
        if (m.kind == MenuItem::Kind::Submenu) {
            // A disabled submenu can't be opened, so even its enabled children are out of reach.
            if (!m.enabled) continue;
            // Returns only on a hit; a miss goes on to the items after this submenu.
            if (const auto* found = find_enabled_item(m.items, id)) return found;
        } else if (m.kind != MenuItem::Kind::Separator && m.kind != MenuItem::Kind::Predefined && m.id == id &&
                   m.enabled) {
            return &m;
        }
    }
    return nullptr;
}

// Matches by kind instead of id, since find_enabled_item passes over predefined items. The rule
// for disabled submenus is the same.
const MenuItem* find_predefined_item(const std::vector<MenuItem>& items, PredefinedItem kind) {
    for (const auto& m : items) {
        if (m.kind == MenuItem::Kind::Submenu) {
            if (!m.enabled) continue;
            if (const auto* found = find_predefined_item(m.items, kind)) return found;
        } else if (m.kind == MenuItem::Kind::Predefined && m.predefined == kind && m.enabled) {
            return &m;
        }
    }
    return nullptr;
}

// Writes one line per item, a submenu before its children. The path gives the place in the tree:
// the second item inside the third top-level entry is "3.2".
void describe_items(const std::vector<MenuItem>& items, const std::string& head, const std::string& prefix,
                    const std::function<void(const std::string&)>& out) {
    // Counts from 1 and includes separators and disabled items, so a path doesn't shift when an
    // item is switched off.
    std::size_t position = 0;
    for (const auto& m : items) {
        const std::string path = prefix + std::to_string(++position);
        const std::string off = m.enabled ? "" : "-off";
        switch (m.kind) {
            case MenuItem::Kind::Submenu:
                out(head + " " + path + " submenu" + off + " " + m.text);
                describe_items(m.items, head, path + ".", out);
                break;
            case MenuItem::Kind::Separator:
                out(head + " " + path + " separator");
                break;
            case MenuItem::Kind::Predefined:
                out(head + " " + path + " predefined" + off + " " + std::string(predefined_item_name(m.predefined)));
                break;
            case MenuItem::Kind::Action:
            case MenuItem::Kind::Check: {
                // The "-" holds the accelerator's place, so the item text always comes after the
                // same number of fields.
                const std::string accelerator = m.accelerator.empty() ? "-" : shown_accelerator(m.accelerator);
                out(head + " " + path + (m.kind == MenuItem::Kind::Check ? " check" : " item") + off + " " + m.id + " " +
                    accelerator + " " + m.text);
                break;
            }
        }
    }
}

}  // namespace

void HeadlessMenuHost::set_menu_bar(std::vector<MenuItem> items) {
    menu_bar_ = std::move(items);
    t_.log("menu-bar " + std::to_string(menu_bar_.size()));
}

void HeadlessMenuHost::set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) {
    auto it = t_.windows.find(label);
    if (it == t_.windows.end()) return;
    // Logged before the move below, which would leave the count unreliable.
    t_.log("window-menu " + std::string(label) + " " + (items ? std::to_string(items->size()) : std::string("none")));
    // An empty optional takes the window's own menu away; an empty list is kept as a menu with no
    // items.
    it->second.own_menu = std::move(items);
}

void HeadlessMenuHost::popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) {
    if (!t_.windows.contains(label)) return;
    popup_ = std::move(items);
    // Remembered so that activate_menu_item can ignore the popup once its window is gone.
    popup_label_ = std::string(label);
    t_.log("popup " + popup_label_ + " " + std::to_string(popup_.size()) +
        (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) : std::string(" at pointer")));
}

fdn::Result<void> HeadlessMenuHost::set_tray(std::string tooltip, std::vector<MenuItem> items) {
    tray_menu_ = std::move(items);
    tray_tooltip_ = tooltip;
    t_.log("tray " + tooltip);
    return {};
}

fdn::Result<void> HeadlessMenuHost::put_tray(const TrayState& tray) {
    // A tray put again under the same id replaces the earlier one entirely.
    page_trays_[tray.id] = tray;
    std::string icon = tray.icon ? std::to_string(tray.icon->width) + "x" + std::to_string(tray.icon->height) : "shell";
    t_.log("tray-put " + tray.id + " icon=" + icon + " visible=" + (tray.visible ? "yes" : "no") +
        " items=" + std::to_string(tray.menu.size()) + " tooltip=" + tray.tooltip + " title=" + tray.title);
    return {};
}

void HeadlessMenuHost::remove_tray(std::string_view id) {
    if (auto it = page_trays_.find(id); it != page_trays_.end()) {
        page_trays_.erase(it);
        t_.log("tray-removed " + std::string(id));
    }
}

fdn::Result<Image> HeadlessMenuHost::decode_png(std::string_view bytes) const {
    auto size = png_size(bytes);
    if (!size) return fdn::fail("the image is not a PNG picture");
    // Only the size is read and the pixels stay empty: a 32 by 16 picture gives an Image of 32, 16
    // and no data.
    return Image{static_cast<unsigned>(size->width), static_cast<unsigned>(size->height), {}};
}

void HeadlessMenuHost::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }

void HeadlessMenuHost::print_menus() {
    auto out = [this](const std::string& line) { t_.log(line); };
    t_.log("menus-begin");
    describe_items(menu_bar_, "menu-bar", "", out);
    t_.log("tray-tooltip " + tray_tooltip_);
    describe_items(tray_menu_, "tray-menu", "", out);
    t_.log("menus-end");
}

void HeadlessMenuHost::activate_menu_item(const std::string& id) {
    if (id.starts_with("predefined:")) {
        // The platform's own items act on the focused window; here they are only recorded.
        auto kind = predefined_item_from_name(std::string_view(id).substr(11));
        const MenuItem* item = nullptr;
        if (kind) item = find_predefined_item(menu_bar_, *kind);
        // A name that isn't known and a known item that the menu bar lacks or has disabled end the
        // same way. Only the menu bar is searched for these.
        if (!item) {
            t_.log("menu-unknown " + id);
            return;
        }
        t_.log("predefined " + std::string(predefined_item_name(*kind)) + " " + (t_.focused.empty() ? "-" : t_.focused));
        return;
    }
    // Where the item was found: the menu bar or context menu of a window, or a tray.
    const MenuItem* item = nullptr;
    std::string window;
    // An id may occur in several menus, so the order decides: menu bar, window menus, popup, tray
    // menu, page trays. A menu bar item acts for the focused window, which may be the empty
    // string.
    if ((item = find_enabled_item(menu_bar_, id))) window = t_.focused;
    for (const auto& [label, w] : t_.windows)
        if (!item && w.own_menu && (item = find_enabled_item(*w.own_menu, id))) window = label;
    if (!item && t_.windows.contains(popup_label_) && (item = find_enabled_item(popup_, id))) window = popup_label_;
    // From here on `window` stays empty, since a tray belongs to no window.
    if (!item) item = find_enabled_item(tray_menu_, id);
    for (const auto& [tid, tray] : page_trays_)
        if (!item) item = find_enabled_item(tray.menu, id);
    if (!item) {
        t_.log("menu-unknown " + id);
        return;
    }
    // The handlers may change the menus the item lives in.
    if (auto run = item->on_activate) return run(roles_of(t_.desktop), window);
    // Reached only by items without a callback of their own, so an activation is never reported
    // twice.
    if (menu_handler_) menu_handler_(t_.desktop, id);
}

}  // namespace lwcore
