/*
 * Connects every tray and menu item to one handler through its id, so the same id does the same
 * thing from either place. The handler is set before the tray and the menu bar that send it ids.
 * The home window comes last and is the one step whose failure is returned to the caller.
 */
#include "launch/start_up.hpp"

#include "platform/local_origin.hpp"

namespace lwcore {

fdn::Result<void> start_up_shell(Desktop& desktop, const StartUp& start) {
    desktop.set_menu_handler([](Desktop& d, const std::string& id) {
        if (id == "open-home") {
            // At most one home window exists: an open one gets the focus, and a new one is made
            // only when the label is free.
            if (d.has_window("home")) d.focus_window("home");
            else (void)d.create_window({"home", local_page_url("/index.html")});
        } else if (id == "quit") {
            d.exit(0);
        }
    });
    std::vector<MenuItem> tray = {MenuItem::action("open-home", "Open Lumenweaver"), MenuItem::separator(),
                                  MenuItem::action("quit", "Quit Lumenweaver")};
    (void)desktop.set_tray("Lumenweaver", tray);
    desktop.set_menu_bar({MenuItem::submenu("_Lumenweaver", {MenuItem::action("open-home", "_Home", "CmdOrCtrl+Shift+H"),
                                                             MenuItem::separator(),
                                                             MenuItem::action("quit", "_Quit", "CmdOrCtrl+Q")})});
    // Only an exact "--tray-only" counts, at any position.
    bool tray_only = false;
    for (const auto& a : start.args) tray_only = tray_only || a == "--tray-only";
    if (!tray_only) TRY(desktop.create_window({"home", local_page_url("/index.html")}));
    return {};
}

}  // namespace lwcore
