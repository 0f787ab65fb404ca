#pragma once
// The shell's two menus and what their items do: the application menu bar (the product's submenu
// with the update check, the three Rovoze account items and the maintenance exit; then "文件",
// "编辑", "视图", "资源" and "窗口") and the tray icon's menu (the Sharing panel and the maintenance
// exit). The platform's own items (Undo, Copy, Fullscreen, About, ...) are carried out by the desktop
// and never reach the handlers here.
//
// Threads: the handlers run on the loop thread and never block it; whatever may wait (the browser,
// the network, Home and Sharing, pickers, dialogs) runs on the shell's blocking pool.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.hpp"
#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "platform/desktop.hpp"

namespace lwcore {

// The tray icon's tooltip (U+00B7 between single blanks).
inline constexpr std::string_view kTrayTooltip = "Lumenweaver · 本机资源";

// The host of the online resource hub, an HTTPS site of the maker's web editor.
inline constexpr std::string_view kResourceHubHost = "code.lumenweaver.app";

// The application menu bar: six enabled submenus with the shell's items and the platform's own.
std::vector<MenuItem> shell_menu_bar();

// The tray menu: "tray-sharing", then "tray-quit", no separator. Each item, when chosen, runs
// `on_choice` with its id (the tray icon's own handler) in place of the application's menu handler.
std::vector<MenuItem> shell_tray_menu(std::function<void(const std::string& id)> on_choice = {});

// The application's menu handler (loop thread). Ids are compared whole and byte for byte; any other id
// is ignored without a log line. Returns at once.
void handle_menu_event(const ShellTasks& app, const std::shared_ptr<const ShellServices>& services, const std::string& id);

// The tray icon's menu handler (loop thread): "tray-sharing", "tray-quit" and the further tray ids
// ("tray-home", "tray-open-file", "tray-open-folder", "tray-add-workspace", "tray-import-workspaces",
// "tray-autostart-on", "tray-autostart-off", "tray-rovoze-sign-out"). Returns at once.
void handle_tray_menu_event(const ShellTasks& app, const std::shared_ptr<const ShellServices>& services,
                            const std::string& id);

// Installs shell_menu_bar() as the application's menu bar, with handle_menu_event as its handler
// (loop thread).
void install_shell_menu_bar(MenuHost& menus, std::shared_ptr<const ShellTasks> app,
                            std::shared_ptr<const ShellServices> services);

// Puts up the shell's tray icon: kTrayTooltip and shell_tray_menu() whose items run
// handle_tray_menu_event (loop thread). Fails when the tray cannot be made.
fdn::Result<void> install_shell_tray(MenuHost& menus, std::shared_ptr<const ShellTasks> app,
                                     std::shared_ptr<const ShellServices> services);

// Signs the Core session out on a worker; a failure is logged and shown, an unrevoked remote
// session is shown. Returns at once.
void spawn_sign_out(const ShellTasks& app, const std::shared_ptr<const ShellServices>& services);

// Shows Home, then the maintenance exit question over it without waiting for the answer; the first
// button ends the application with exit code 0 through its exit steps, the second changes nothing.
void confirm_maintenance_exit(const ShellTasks& app);

}  // namespace lwcore
