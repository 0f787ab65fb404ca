#include "main/shell_menus.hpp"

namespace lwcore {

std::vector<MenuItem> shell_menu_bar() {
    using P = PredefinedItem;
    const auto platform = MenuItem::platform_item;
    const auto item = [](std::string id, std::string label, std::string accelerator = {}) {
        return MenuItem::action(std::move(id), std::move(label), std::move(accelerator));
    };
    return {
        MenuItem::submenu("Lumenweaver", {platform(P::About), MenuItem::separator(), item("check-updates", "检查更新…"),
                                          item("rovoze-sign-in", "登录或注册 Rovoze…"),
                                          item("rovoze-open-website", "打开 Rovoze 网站"),
                                          item("rovoze-sign-out", "退出 Rovoze 登录"), MenuItem::separator(),
                                          platform(P::Hide),
                                          item("maintenance-quit", "维护：退出 Rovoze 托盘…", "CmdOrCtrl+Q")}),
        MenuItem::submenu("文件", {item("wb-open-folder", "打开文件夹…", "CmdOrCtrl+O")}),
        MenuItem::submenu("编辑", {platform(P::Undo), platform(P::Redo), MenuItem::separator(), platform(P::Cut),
                                   platform(P::Copy), platform(P::Paste), platform(P::SelectAll)}),
        MenuItem::submenu("视图", {item("wb-devtools", "开发者工具", "Alt+CmdOrCtrl+I"), MenuItem::separator(),
                                   platform(P::Fullscreen)}),
        MenuItem::submenu("资源", {item("wb-resource-hub", "在线资源中心"), MenuItem::separator(), item("wb-flows", "工作流"),
                                   item("wb-skills", "技能"), item("wb-tools", "工具"),
                                   item("wb-component-factory", "组件工厂")}),
        MenuItem::submenu("窗口", {item("open-home", "Lumenweaver 首页"), item("open-sharing", "Rovoze 本机资源"),
                                   item("open-logs", "打开日志"), MenuItem::separator(), platform(P::Minimize),
                                   platform(P::CloseWindow)}),
    };
}

std::vector<MenuItem> shell_tray_menu(std::function<void(const std::string& id)> on_choice) {
    std::vector<MenuItem> items = {MenuItem::action("tray-sharing", "本机资源…"),
                                   MenuItem::action("tray-quit", "维护：退出 Rovoze 托盘…")};
    if (on_choice)
        for (auto& m : items)
            m.on_activate = [on_choice, id = m.id](Desktop&, const std::string&) { on_choice(id); };
    return items;
}

void handle_menu_event(const AppHandle&, const std::shared_ptr<const ShellServices>&, const std::string&) {}

void handle_tray_menu_event(const AppHandle&, const std::shared_ptr<const ShellServices>&, const std::string&) {}

void install_shell_menu_bar(Desktop&, std::shared_ptr<const AppHandle>, std::shared_ptr<const ShellServices>) {}

fdn::Result<void> install_shell_tray(Desktop&, std::shared_ptr<const AppHandle>, std::shared_ptr<const ShellServices>) {
    return {};
}

void spawn_sign_out(const AppHandle&, const std::shared_ptr<const ShellServices>&) {}

void confirm_maintenance_exit(const AppHandle&) {}

}  // namespace lwcore
