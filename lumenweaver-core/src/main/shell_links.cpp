#include "main/shell_links.hpp"

#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "platform/local_origin.hpp"
#include "session_broker/adoption.hpp"
#include "session_broker/identity_urls.hpp"
#include "shell_log/shell_log.hpp"
#include "tray/tray_agent.hpp"
#include "updater/updater.hpp"
#include "windows/loop_call.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace {

using Services = std::shared_ptr<const ShellServices>;

// Runs `work` on the blocking pool without waiting; a pool that is stopping runs nothing, as the
// shell is on its way out.
void start_task(const Services& services, std::move_only_function<void()> work) {
    fdn::http::WorkerPool::Job job = std::move(work);
    (void)services->pool->submit(job);
}

// A failure of work the user started: one log line, and a dialog that nothing waits for.
void report_failure(Desktop& app, const Services& services, const std::string& log_line, std::string title,
                    std::string message) {
    append_core_log(log_line);
    start_task(services, [&app, title = std::move(title), message = std::move(message)] {
        (void)app.message_dialog({.title = title, .message = message});
    });
}

fdn::Result<void> ensure_home_window(Desktop& app) {
    return call_on_loop<void>(app, [&app]() -> fdn::Result<void> {
        if (app.has_window("home")) {
            focus_window(app, "home");
            return {};
        }
        WindowOptions home{.label = "home", .url = local_page_url("/index.html")};
        home.min_width = 880;
        home.min_height = 600;
        if (auto made = app.create_window(home); !made)
            return fdn::fail(fdn::Error::context("cannot open home window", made.error()));
        return {};
    });
}

void open_home(Desktop& app, const Services& services) {
    if (auto opened = ensure_home_window(app); !opened)
        report_failure(app, services, "open Lumenweaver Home failed: " + opened.error().message(),
                       "Lumenweaver Home could not open", opened.error().message());
}

fdn::Result<void> open_sharing_window(Desktop& app) {
    return call_on_loop<void>(app, [&app]() -> fdn::Result<void> {
        if (app.has_window("sharing-setup")) {
            focus_window(app, "sharing-setup");
            return {};
        }
        WindowOptions setup{.label = "sharing-setup", .url = local_page_url("/sharing.html"), .title = "Rovoze Sharing",
                            .width = 360, .height = 460};
        setup.min_width = 300;
        setup.min_height = 380;
        return app.create_window(setup);
    });
}

// Opens the Sharing window; true when it opened.
bool open_sharing(Desktop& app, const Services& services) {
    auto opened = open_sharing_window(app);
    if (!opened)
        report_failure(app, services, "open Rovoze Sharing failed: " + opened.error().message(),
                       "Rovoze Sharing could not open", opened.error().message());
    return opened.has_value();
}

void adopt_callback(Desktop& app, const Services& services, const std::string& url) {
    const auto& broker = services->session_broker;
    if (!broker) {
        append_core_log("Rovoze AuthSession adoption failed: session broker is not running");
        return;
    }
    auto adopted = adopt_auth_callback(broker->settings(), *broker->store, url);
    if (!adopted) {
        report_failure(app, services, "Rovoze AuthSession adoption failed: " + adopted.error().message(),
                       "Rovoze sign-in failed", adopted.error().message());
        return;
    }
    append_core_log("Rovoze AuthSession adopted into OS secure storage");
    (void)open_sharing(app, services);
}

// The tray login setting dialog over Home; the dialog waits on a worker of its own, never the
// dispatcher.
void ask_tray_login(Desktop& app, const Services& services, bool enable) {
    if (auto home = ensure_home_window(app); !home) {
        append_core_log("cannot show tray login setting: " + home.error().message());
        return;
    }
    auto exists = call_on_loop<bool>(app, [&app]() -> fdn::Result<bool> { return app.has_window("home"); });
    if (!exists || !*exists) return;
    const std::string verb = enable ? "Enable" : "Disable";
    MessageDialogOptions dialog{.title = "Change tray login setting",
                                .message = verb + " automatic startup for the Lumenweaver tray?",
                                .buttons = {verb, "Cancel"}};
    start_task(services, [&app, services, dialog, enable] {
        if (app.message_dialog(dialog) != std::optional<std::size_t>(0)) return;
        if (auto set = tray_autostart_set(services->env, enable); !set)
            report_failure(app, services, "change tray login item failed: " + set.error().message(),
                           "Tray login setting was not changed", set.error().message());
    });
}

// A picked file or folder opened, on a worker; its failure reported there.
void start_open_picked(Desktop& app, const Services& services, bool folder) {
    start_task(services, [&app, services, folder] {
        auto opened = folder ? open_picked_folder(app, services->env) : open_picked_file(app, services->env);
        if (opened) return;
        if (folder)
            report_failure(app, services, "open local folder failed: " + opened.error().message(), "Folder could not open",
                           opened.error().message());
        else
            report_failure(app, services, "open local file failed: " + opened.error().message(), "File could not open",
                           opened.error().message());
    });
}

}  // namespace

std::string deep_link_action(std::string_view url) {
    if (!url.starts_with("lumenweaver:")) return "open-sharing";
    if (auto parsed = fdn::parse_url(url)) {
        if (auto query = parsed->query()) {
            for (const auto& [name, value] : fdn::http::form_pairs(*query)) {
                if (name != "action") continue;
                if (!value.empty()) return value;
                break;
            }
        }
    }
    if (url.find("import") != std::string_view::npos) return "import-workspaces";
    if (url.find("runtime") != std::string_view::npos || url.find("flow") != std::string_view::npos) return "open-runtime";
    return "open-sharing";
}

DestinationServices destination_services(const Services& services) {
    std::weak_ptr<const ShellServices> weak = services;
    return DestinationServices{
        .supervisor = services->supervisor,
        .bridge = services->bridge,
        .pack_windows = services->pack_windows,
        .pool = services->pool,
        .env = services->env,
        // Weak: the services own what holds this function.
        .dispatch_deep_link =
            [weak](Desktop& app, const std::string& url) {
                if (auto held = weak.lock()) dispatch_deep_link(app, held, url);
            },
    };
}

void dispatch_deep_link(Desktop& app, const Services& services, const std::string& url) {
    if (is_auth_callback_url(url)) {
        adopt_callback(app, services, url);
        return;
    }
    const std::string action = deep_link_action(url);
    if (action == "open-home") {
        open_home(app, services);
    } else if (action == "open-flow" || action == "open-runtime") {
        if (auto opened = open_destination(app, destination_services(services), "build", std::nullopt, true); !opened)
            append_core_log("open LWC workflow editor failed: " + opened.error().message());
    } else if (action == "open-file" || action == "open-folder") {
        start_open_picked(app, services, action == "open-folder");
    } else if (action == "add-workspace") {
        start_task(services, [&app, services] {
            if (auto added = post_workspace_add(app, services->env); !added)
                report_failure(app, services, "add Rovoze Workspace failed: " + added.error().message(),
                               "Rovoze Workspace could not be added", added.error().message());
        });
    } else if (action == "check-updates") {
        start_task(services, [services] {
            if (auto checked = run_update_check(services->installation->is_packaged); !checked)
                append_core_log("update check error: " + checked.error().message());
        });
    } else if (action == "autostart-on" || action == "autostart-off") {
        ask_tray_login(app, services, action == "autostart-on");
    } else if (action == "import-workspaces") {
        if (open_sharing(app, services)) (void)import_workspaces_via_gateway(app, services->env);
    } else {
        (void)open_sharing(app, services);
    }
}

void spawn_activation(Desktop& app, const Services& services, std::string url) {
    start_task(services, [&app, services, url = std::move(url)] { dispatch_deep_link(app, services, url); });
}

}  // namespace lwcore
