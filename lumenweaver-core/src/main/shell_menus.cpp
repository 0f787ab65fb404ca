/*
 * Builds the menu bar and the tray menu, and turns the id of a chosen item into work. The install
 * functions give the menus to the host with handlers that share ownership of the tasks and
 * services. A handler compares the id with one branch after another, and the first match returns.
 * Work that may wait goes into a blocking task that copies the handles it needs, so it does not
 * depend on the handler's arguments. Sign-in, website and sign-out failures all end in one helper
 * that logs and shows them, while several other actions drop their result.
 */
#include "main/shell_menus.hpp"

#include <filesystem>
#include <system_error>

#include "desktop_helpers/browser.hpp"
#include "desktop_helpers/window_helpers.hpp"
#include "foundation/json.hpp"
#include "main/shell_links.hpp"
#include "sharing/sharing_helpers.hpp"
#include "sharing/share_control.hpp"
#include "sharing/sharing_window.hpp"
#include "shell_log/shell_log.hpp"
#include "tray/tray_agent.hpp"
#include "tray/workspace_add_report.hpp"
#include "updater/updater.hpp"
#include "windows/bridge_state.hpp"
#include "windows/destination.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace {

using Services = std::shared_ptr<const ShellServices>;

// A failure of work the user started from a menu: one log line, and a dialog nothing waits for.
void report_menu_failure(const ShellTasks& app, const std::string& log_line, std::string title, std::string message) {
    app.write_log(log_line);
    show_message_dialog(app, std::move(title), std::move(message));
}

// Outcomes the tray drops still say when their work is not part of this build.
void log_if_not_built(const ShellTasks& app, const fdn::Result<fdn::json::Value>& outcome) {
    // The code is matched by its ending, so any prefix before _NOT_AVAILABLE is logged. A success,
    // or an error with another code, passes without a line.
    if (!outcome && outcome.error().code.ends_with("_NOT_AVAILABLE")) app.write_log(outcome.error().message());
}

std::optional<std::string> identity_origin(const ShellServices& services) {
    // Without a session broker no origin is known. Sign-in still goes ahead with nullopt, whereas
    // the website and sign-out actions treat a missing broker as a failure.
    if (!services.session_broker) return std::nullopt;
    return services.session_broker->identity_origin;
}

void sign_in(const ShellTasks& app, const Services& services) {
    (void)start_blocking_task(app, [app, services] {
        // The origin is read on the worker; the captured services pointer keeps the broker alive
        // until then. Success is silent here.
        if (auto opened = open_login_page(app.opener, identity_origin(*services)); !opened)
            report_menu_failure(app, "open Rovoze login failed: " + opened.error().message(), "Rovoze sign-in could not open",
                           opened.error().message());
    });
}

void open_website(const ShellTasks& app, const Services& services) {
    (void)start_blocking_task(app, [app, services] {
        // The lambda is called on the spot so that a missing broker and a failed handoff become
        // the same kind of result, and one branch below reports both.
        auto opened = [&]() -> fdn::Result<fdn::json::Value> {
            if (!services->session_broker) return fdn::fail("Core session broker is not running");
            // The callback refers to this task's own copy of app, so it is valid only while the
            // task body runs.
            return open_website_with_handoff(*services->session_broker,
                                             [&app](std::string_view url) { return open_external_url(app.opener, url); });
        }();
        if (!opened)
            report_menu_failure(app, "open Rovoze website failed: " + opened.error().message(), "Rovoze website could not open",
                           opened.error().message());
    });
}

// The check the user asked for reports through dialogs itself.
void check_for_updates(const ShellTasks& app, const Services& services) {
    (void)start_blocking_task(app, [app, updater = services->updater] { (void)run_update_check(app, *updater, true); });
}

// The workbench items' payloads: `action` first, `mode` second.
std::optional<fdn::json::Value> workbench_payload(std::string_view id) {
    // For example, "wb-skills" gives action "switch-mode" with mode "skills", while
    // "wb-component-factory" gives an action and no mode.
    auto switch_mode = [](std::string_view mode) {
        return fdn::json::Value::ordered_object().set("action", "switch-mode").set("mode", std::string(mode));
    };
    if (id == "wb-flows") return switch_mode("flows");
    if (id == "wb-skills") return switch_mode("skills");
    if (id == "wb-tools") return switch_mode("tools");
    if (id == "wb-component-factory") return fdn::json::Value::ordered_object().set("action", "component-factory");
    // For handle_menu_event nullopt means "not a workbench item", and it goes on to its remaining
    // comparisons.
    return std::nullopt;
}

void send_to_workbench(const ShellTasks& app, const ShellServices& services, const std::string& id,
                       const fdn::json::Value& payload) {
    // The window is looked up again for each choice rather than remembered, so the label of a
    // window closed since the last choice is not reused.
    auto label = find_workbench_window(app.windows, *services.bridge);
    if (!label) {
        app.write_log("menu " + id + ": no Build/Flow window is open");
        return;
    }
    // The window is brought forward before the action is sent, so the change happens where the
    // user is looking. The result of the sending is dropped.
    focus_window(app.windows, app.controls, *label);
    (void)emit_menu_action(app, *label, payload);
}

void toggle_workbench_devtools(const ShellTasks& app, const ShellServices& services) {
    // With no workbench window open this does nothing and, unlike send_to_workbench, leaves no log
    // line.
    if (auto label = find_workbench_window(app.windows, *services.bridge))
        app.controls.window_command(*label, WindowCommand::ToggleDevtools);
}

std::string resource_hub_url() {
    // The origin serves twice, as the site of the page and, percent-encoded, as the value of
    // apiBase. Both follow from kResourceHubHost, so a change of host is made there alone.
    const std::string origin = "https://" + std::string(kResourceHubHost);
    return origin + "/resource-hub-developer.html?apiBase=" + percent_encode_query(origin);
}

void open_resource_hub(const ShellTasks& app) {
    (void)start_blocking_task(app, [app] { (void)open_external_url(app.opener, resource_hub_url()); });
}

// The log folder in the system's file manager; neither its creation nor the start is reported.
void open_log_folder(const ShellServices& services) {
    const std::filesystem::path folder = services.installation->data_dir / "logs";
    std::error_code ec;
    // The folder may not exist before the first line is logged, and the file manager needs
    // something to open. The error_code overload keeps a file system failure from throwing into
    // the menu handler.
    std::filesystem::create_directories(folder, ec);
    (void)spawn_detached({"xdg-open", folder.string()}, services.env);
}

}  // namespace

// The ids given here are matched literally in handle_menu_event and workbench_payload. An item
// whose id has no branch there can be chosen but does nothing, so an id must be changed in both
// places.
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
    // An empty on_choice leaves on_activate untouched; wrapping it would throw
    // std::bad_function_call when the item is chosen. Otherwise each item stores its own copy of
    // the function and of its id, so nothing refers back to this call.
    if (on_choice)
        for (auto& m : items)
            m.on_activate = [on_choice, id = m.id](const DesktopRoles&, const std::string&) { on_choice(id); };
    return items;
}

void handle_menu_event(const ShellTasks& app, const Services& services, const std::string& id) {
    // The helpers return void, so "return helper(...)" is just a call that ends the handler. Ids
    // are compared whole, hence no branch can shadow a longer id with the same beginning.
    if (id == "check-updates") return check_for_updates(app, services);
    if (id == "rovoze-sign-in") return sign_in(app, services);
    if (id == "rovoze-open-website") return open_website(app, services);
    if (id == "rovoze-sign-out") return spawn_sign_out(app, services);
    if (id == "maintenance-quit") return confirm_maintenance_exit(app);
    // app and services are copied into the task because the references belong to the handler's
    // caller and may be gone when the worker starts.
    if (id == "wb-open-folder") {
        (void)start_blocking_task(app, [app, services] { open_folder_from_menu(app, destination_services(*services)); });
        return;
    }
    if (id == "wb-devtools") return toggle_workbench_devtools(app, *services);
    if (id == "wb-resource-hub") return open_resource_hub(app);
    // The lookup is also the test: only the three mode switches and the component factory give a
    // payload. The other "wb-" items have already returned above.
    if (auto payload = workbench_payload(id)) return send_to_workbench(app, *services, id, *payload);
    if (id == "open-home") return spawn_shell_task(app);
    if (id == "open-sharing") return open_sharing_once(app, services->sharing, SharingOpenMode::Normal);
    if (id == "open-logs") return open_log_folder(*services);
}

void handle_tray_menu_event(const ShellTasks& app, const Services& services, const std::string& id) {
    // Tray ids have a prefix of their own and are not understood by handle_menu_event, although
    // Sharing, Home, the maintenance exit and sign-out end in the same functions as their menu bar
    // counterparts.
    if (id == "tray-sharing") return open_sharing_once(app, services->sharing, SharingOpenMode::Normal);
    if (id == "tray-quit") return confirm_maintenance_exit(app);
    if (id == "tray-home") return spawn_shell_task(app);
    // One branch serves both ids. The comparison is made in the capture, so the worker holds a
    // plain bool and does not need the caller's id string.
    if (id == "tray-open-file" || id == "tray-open-folder") {
        (void)start_blocking_task(app, [app, env = services->env, folder = id == "tray-open-folder"] {
            // The tray menu's opens report nothing: a failure is dropped with the reply.
            (void)(folder ? open_picked_folder(app, env) : open_picked_file(app, env));
        });
        return;
    }
    // Only the three pointers the worker uses are captured, and they keep their objects alive
    // until it ends.
    if (id == "tray-add-workspace") {
        (void)start_blocking_task(app, [app, tray = services->tray, sharing = services->sharing, installation = services->installation] {
            report_workspace_add_failure(app, *tray, sharing, *installation);
        });
        return;
    }
    // The jobs pointer is read through the supervisor here, before the task starts, so the
    // supervisor must be set by the time this item can be chosen.
    if (id == "tray-import-workspaces") {
        // The tray's import gives no feedback; only the page's command reports.
        (void)start_blocking_task(app, [env = services->env, installation = services->installation,
                                        jobs = services->supervisor->jobs] {
            (void)import_workspaces_via_gateway(*installation, *jobs, env);
        });
        return;
    }
    // Both ids share one call, whose flag is true for "tray-autostart-on" and false for
    // "tray-autostart-off".
    if (id == "tray-autostart-on" || id == "tray-autostart-off")
        return log_if_not_built(app, tray_autostart_set(services->env, id == "tray-autostart-on"));
    if (id == "tray-rovoze-sign-out") return spawn_sign_out(app, services);
}

void install_shell_menu_bar(MenuHost& menus, std::shared_ptr<const ShellTasks> app, Services services) {
    menus.set_menu_bar(shell_menu_bar());
    // The shared pointers are moved into the handler, so the tasks and services live at least as
    // long as the handler itself.
    menus.set_menu_handler([app = std::move(app), services = std::move(services)](Desktop&, const std::string& id) {
        handle_menu_event(*app, services, id);
    });
}

fdn::Result<void> install_shell_tray(MenuHost& menus, std::shared_ptr<const ShellTasks> app, Services services) {
    // The callback owns the shared pointers, and shell_tray_menu copies it into each item. The
    // host's result goes straight back, which lets setup_shell stop when there is no tray.
    return menus.set_tray(std::string(kTrayTooltip),
                            shell_tray_menu([app = std::move(app), services = std::move(services)](const std::string& id) {
                                handle_tray_menu_event(*app, services, id);
                            }));
}

// There are three outcomes: a failure is logged and shown, a local sign-out with an unrevoked
// remote session is shown but not logged, and a complete sign-out says nothing.
void spawn_sign_out(const ShellTasks& app, const Services& services) {
    (void)start_blocking_task(app, [app, services] {
        auto signed_out = [&]() -> fdn::Result<fdn::json::Value> {
            // A missing broker is turned into an ordinary failure, so it takes the same path as a
            // failed logout.
            if (!services->session_broker) return fdn::fail("Core session broker is not running");
            return logout_session(*services->session_broker);
        }();
        if (!signed_out) {
            report_menu_failure(app, "Rovoze sign-out failed: " + signed_out.error().message(), "Rovoze sign-out was not completed",
                           signed_out.error().message());
            return;
        }
        // Only an explicit boolean false brings up the notice. A reply without "revoked", or with
        // a value of another type, shows nothing, because it does not say that the revocation
        // failed.
        const auto* revoked = signed_out->find("revoked");
        if (revoked && revoked->is_bool() && !revoked->as_bool())
            show_message_dialog(app, "Local Rovoze sign-out completed",
                                "The remote session could not be revoked. Its old token may remain valid until the "
                                "identity service revokes or expires it.");
    });
}

void confirm_maintenance_exit(const ShellTasks& app) {
    // The question needs Home as its parent window. If Home cannot be had, the request ends with a
    // log line and the application keeps running.
    if (auto home = ensure_home_window(app); !home) {
        app.write_log("cannot show maintenance exit: " + home.error().message());
        return;
    }
    // Home may have been closed since it was ensured, so the window list is asked again on the
    // loop. A failed call and a missing window both end quietly, without a question.
    auto exists = call_on_loop<bool>(app.loop, [&windows = app.windows]() -> fdn::Result<bool> { return windows.has_window(kHomeLabel); });
    if (!exists || !*exists) return;
    // The order of the buttons carries the meaning: index 0 is the exit and index 1 keeps running.
    // The answer is checked by index, so swapping the labels would swap their effects.
    MessageDialogOptions question{
        .title = "退出 Rovoze 常驻托盘？",
        .message = "Rovoze 为 LWC 和 LW Agent 提供统一账号与本机桥接，通常应保持运行。维护退出会停止 Lumenweaver 管理的本地服务；"
                   "关闭窗口即可收起，退出账号也不会关闭托盘。",
        .buttons = {"维护退出", "保持运行"},
        .parent_label = std::string(kHomeLabel)};
    // The exit request is a message to the loop, whose exit steps then run there.
    ask_in_dialog(app, std::move(question), [&loop = app.loop](std::optional<std::size_t> answer) {
        // Comparing with an optional that holds 0 makes an empty answer unequal too, so neither
        // the second button nor an absent answer ends the application.
        if (answer == std::optional<std::size_t>(0)) loop.exit(0);
    });
}

}  // namespace lwcore
