/*
 * Carries out links inside the running shell. The installed hook receives the link text, takes
 * hold of the tasks and services for the length of the call, and passes them to
 * dispatch_deep_link. That first separates sign-in callbacks from the rest, then has
 * deep_link_action reduce the text to an action name and branches on it. Quick steps run on the
 * calling thread, while pickers, the workspace add, the update check and the wait for a dialog's
 * answer go elsewhere with their own copies of what they need. Failures of work the user started
 * go through one helper that logs and shows a dialog.
 */
#include "main/shell_links.hpp"

#include "desktop_helpers/window_helpers.hpp"
#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "session_broker/adoption.hpp"
#include "session_broker/identity_urls.hpp"
#include "sharing/share_control.hpp"
#include "sharing/sharing_window.hpp"
#include "shell_log/shell_log.hpp"
#include "tray/tray_agent.hpp"
#include "tray/workspace_add_report.hpp"
#include "updater/updater.hpp"
#include "windows/window_works.hpp"

namespace lwcore {

namespace {

using Services = std::shared_ptr<const ShellServices>;

// A failure of work the user started: one log line, and a dialog that nothing waits for.
void report_failure(const ShellTasks& app, const std::string& log_line, std::string title, std::string message) {
    append_core_log(log_line);
    show_message_dialog(app, std::move(title), std::move(message));
}

// Stores the session carried by a sign-in callback, then opens Sharing. Without a broker there are
// no settings or store to adopt into, so the link is dropped with a log line and no dialog.
void adopt_callback(const ShellTasks& app, const Services& services, const std::string& url) {
    const auto& broker = services->session_broker;
    if (!broker) {
        append_core_log("Rovoze AuthSession adoption failed: session broker is not running");
        return;
    }
    auto adopted = adopt_auth_callback(broker->settings(), *broker->store, url);
    if (!adopted) {
        report_failure(app, "Rovoze AuthSession adoption failed: " + adopted.error().message(), "Rovoze sign-in failed",
                       adopted.error().message());
        return;
    }
    append_core_log("Rovoze AuthSession adopted into OS secure storage");
    // Reached only after the session is stored, so the window opens with the sign-in already done.
    // A failed open is reported on its own and does not undo the adoption.
    report_sharing_open_failure(app, services->sharing, SharingOpenMode::Normal);
}

// The tray login setting dialog over Home; it waits on a worker of its own, never the dispatcher.
void ask_tray_login(const ShellTasks& app, const Services& services, bool enable) {
    if (auto home = ensure_home_window(app); !home) {
        append_core_log("cannot show tray login setting: " + home.error().message());
        return;
    }
    // The dialog names Home as its parent, and the window may have closed since it was ensured.
    // The window table is asked on the loop thread; a failed call and a missing window both end
    // here without a dialog.
    auto exists = call_on_loop<bool>(app.loop, [&windows = app.windows]() -> fdn::Result<bool> { return windows.has_window(kHomeLabel); });
    if (!exists || !*exists) return;
    const std::string verb = enable ? "Enable" : "Disable";
    MessageDialogOptions dialog{.title = "Change tray login setting",
                                .message = verb + " automatic startup for the Lumenweaver tray?",
                                .buttons = {verb, "Cancel"},
                                .parent_label = std::string(kHomeLabel)};
    // The callback runs after this function has returned, so it captures copies of the tasks and
    // the services instead of references.
    ask_in_dialog(app, std::move(dialog), [app, services, enable](std::optional<std::size_t> answer) {
        // The answer is an index into the buttons: 0 is Enable or Disable, 1 is Cancel. Cancel and
        // a dialog closed without an answer both leave the setting as it was.
        if (answer != std::optional<std::size_t>(0)) return;
        if (auto set = tray_autostart_set(services->env, enable); !set)
            report_failure(app, "change tray login item failed: " + set.error().message(),
                           "Tray login setting was not changed", set.error().message());
    });
}

// A picked file or folder opened on a worker, which reports its failure.
void start_open_picked(const ShellTasks& app, const Services& services, bool folder) {
    (void)start_blocking_task(app, [app, env = services->env, folder] {
        auto opened = folder ? open_picked_folder(app, env) : open_picked_file(app, env);
        if (opened) return;
        if (folder)
            report_failure(app, "open local folder failed: " + opened.error().message(), "Folder could not open",
                           opened.error().message());
        else
            report_failure(app, "open local file failed: " + opened.error().message(), "File could not open",
                           opened.error().message());
    });
}

// Opens the Sharing window; true when it opened, else the failure is reported.
bool open_sharing(const ShellTasks& app, const Services& services) {
    auto opened = open_sharing_window(app, services->sharing, SharingOpenMode::Normal);
    if (!opened)
        report_failure(app, "open Rovoze Sharing failed: " + opened.error().message(), "Rovoze Sharing could not open",
                       opened.error().message());
    // The import action relies on this value to start its work only when the window is there.
    return opened.has_value();
}

}  // namespace

// For example, `lumenweaver:go?action=open-home` gives "open-home", while
// `lumenweaver:import-flow` has no action pair and gives "import-workspaces", because "import" is
// tested before "flow". The returned name is not checked here; dispatch_deep_link treats an
// unknown one as a request for Sharing.
std::string deep_link_action(std::string_view url) {
    if (!url.starts_with("lumenweaver:")) return "open-sharing";
    if (auto parsed = fdn::parse_url(url)) {
        if (auto query = parsed->query()) {
            for (const auto& [name, value] : fdn::http::form_pairs(*query)) {
                if (name != "action") continue;
                if (!value.empty()) return value;
                // Only the first action pair counts, even when it is empty:
                // `action=&action=open-home` stops here and the text of the link decides.
                break;
            }
        }
    }
    // Reached when the link does not parse, has no query or names no action. The search covers the
    // whole text, query included, so `lumenweaver:x?from=runtime` gives "open-runtime".
    if (url.find("import") != std::string_view::npos) return "import-workspaces";
    if (url.find("runtime") != std::string_view::npos || url.find("flow") != std::string_view::npos) return "open-runtime";
    return "open-sharing";
}

DestinationServices destination_services(const ShellServices& services) {
    return {.supervisor = services.supervisor,
            .bridge = services.bridge,
            .pack_windows = services.pack_windows,
            .sharing = services.sharing,
            .links = services.links,
            .env = services.env};
}

void dispatch_deep_link(const ShellTasks& app, const Services& services, const std::string& url) {
    // Callbacks must be caught before the action is read; otherwise deep_link_action would turn
    // one into an ordinary action and the sign-in would be lost.
    if (is_auth_callback_url(url)) {
        adopt_callback(app, services, url);
        return;
    }
    const std::string action = deep_link_action(url);
    if (action == "open-home") {
        open_home(app);
    } else if (action == "open-flow" || action == "open-runtime") {
        // Both names open the same "build" destination. This may wait for a service, and a failure
        // here is only logged.
        if (auto opened = open_destination(app, destination_services(*services), "build", std::nullopt, true); !opened)
            append_core_log("open LWC workflow editor failed: " + opened.error().message());
    } else if (action == "open-file" || action == "open-folder") {
        // The remaining branches hand their work to tasks that outlive this call, so each closure
        // copies the tasks and just the service pointers it uses.
        start_open_picked(app, services, action == "open-folder");
    } else if (action == "add-workspace") {
        (void)start_blocking_task(app, [app, tray = services->tray, sharing = services->sharing, installation = services->installation] {
            report_workspace_add_failure(app, *tray, sharing, *installation);
        });
    } else if (action == "check-updates") {
        (void)start_blocking_task(app, [app, updater = services->updater] { (void)run_update_check(app, *updater, true); });
    } else if (action == "autostart-on" || action == "autostart-off") {
        ask_tray_login(app, services, action == "autostart-on");
    } else if (action == "import-workspaces") {
        // The import starts only once Sharing is open; if the window fails, that failure has been
        // reported and nothing is imported.
        if (open_sharing(app, services))
            (void)import_workspaces_via_gateway(*services->installation, *services->supervisor->jobs, services->env);
    } else {
        (void)open_sharing(app, services);
    }
}

// Shared ownership lets the link hook watch the tasks through a weak pointer and stop acting once
// the shell lets go of them.
std::shared_ptr<const ShellTasks> make_shell_tasks(Desktop& desktop, const ShellServices& services) {
    return std::make_shared<const ShellTasks>(shell_tasks(roles_of(desktop), services.pool));
}

void install_deep_link_dispatch(const std::shared_ptr<const ShellTasks>& tasks,
                                const std::shared_ptr<const ShellServices>& services) {
    // Services made without a link dispatcher have nothing to install into, so links stay
    // unhandled.
    if (!services->links) return;
    // Weak, both: the services hold the dispatcher, and its dispatch lives in windows and tasks that
    // the holder outlives.
    std::weak_ptr<const ShellTasks> weak = tasks;
    std::weak_ptr<const ShellServices> weak_services = services;
    services->links->set_dispatch([weak, weak_services](const std::string& link) {
        // Both locks are held until the dispatch returns, so neither part can vanish halfway
        // through. If either is already gone, as at the shell's end, the link is dropped silently.
        auto held = weak.lock();
        auto running = weak_services.lock();
        if (held && running) dispatch_deep_link(*held, running, link);
    });
}

}  // namespace lwcore
