// The headless desktop's menus and trays: kept as given, chosen by id as a click would.
#include "platform/desktop_headless.hpp"

namespace lwcore {

namespace {

const MenuItem* find_enabled_item(const std::vector<MenuItem>& items, const std::string& id) {
    for (const auto& m : items) {
        if (m.kind == MenuItem::Kind::Submenu) {
            if (!m.enabled) continue;
            if (const auto* found = find_enabled_item(m.items, id)) return found;
        } else if (m.kind != MenuItem::Kind::Separator && m.id == id && m.enabled) {
            return &m;
        }
    }
    return nullptr;
}

}  // namespace

void HeadlessDesktop::set_menu_bar(std::vector<MenuItem> items) {
    menu_bar_ = std::move(items);
    log("menu-bar " + std::to_string(menu_bar_.size()));
}

void HeadlessDesktop::set_window_menu(std::string_view label, std::optional<std::vector<MenuItem>> items) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    log("window-menu " + std::string(label) + " " + (items ? std::to_string(items->size()) : std::string("none")));
    it->second.own_menu = std::move(items);
}

void HeadlessDesktop::popup_menu(std::string_view label, std::vector<MenuItem> items, std::optional<Point> at) {
    if (!windows_.contains(label)) return;
    popup_ = std::move(items);
    popup_label_ = std::string(label);
    log("popup " + popup_label_ + " " + std::to_string(popup_.size()) +
        (at ? " at " + std::to_string(at->x) + "," + std::to_string(at->y) : std::string(" at pointer")));
}

fdn::Result<void> HeadlessDesktop::set_tray(std::string tooltip, std::vector<MenuItem> items) {
    tray_menu_ = std::move(items);
    log("tray " + tooltip);
    return {};
}

fdn::Result<void> HeadlessDesktop::put_tray(const TrayState& tray) {
    page_trays_[tray.id] = tray;
    std::string icon = tray.icon ? std::to_string(tray.icon->width) + "x" + std::to_string(tray.icon->height) : "shell";
    log("tray-put " + tray.id + " icon=" + icon + " visible=" + (tray.visible ? "yes" : "no") +
        " items=" + std::to_string(tray.menu.size()) + " tooltip=" + tray.tooltip + " title=" + tray.title);
    return {};
}

void HeadlessDesktop::remove_tray(std::string_view id) {
    if (auto it = page_trays_.find(id); it != page_trays_.end()) {
        page_trays_.erase(it);
        log("tray-removed " + std::string(id));
    }
}

fdn::Result<Image> HeadlessDesktop::decode_png(std::string_view bytes) const {
    auto size = png_size(bytes);
    if (!size) return fdn::fail("the image is not a PNG picture");
    return Image{static_cast<unsigned>(size->width), static_cast<unsigned>(size->height), {}};
}

void HeadlessDesktop::set_menu_handler(MenuHandler handler) { menu_handler_ = std::move(handler); }

void HeadlessDesktop::activate_menu_item(const std::string& id) {
    // Where the item was found: the menu bar or context menu of a window, or a tray.
    const MenuItem* item = nullptr;
    std::string window;
    if ((item = find_enabled_item(menu_bar_, id))) window = focused_;
    for (const auto& [label, w] : windows_)
        if (!item && w.own_menu && (item = find_enabled_item(*w.own_menu, id))) window = label;
    if (!item && windows_.contains(popup_label_) && (item = find_enabled_item(popup_, id))) window = popup_label_;
    if (!item) item = find_enabled_item(tray_menu_, id);
    for (const auto& [tid, tray] : page_trays_)
        if (!item) item = find_enabled_item(tray.menu, id);
    if (!item) {
        log("menu-unknown " + id);
        return;
    }
    // The handlers may change the menus the item lives in.
    if (auto run = item->on_activate) return run(*this, window);
    if (menu_handler_) menu_handler_(*this, id);
}

}  // namespace lwcore
