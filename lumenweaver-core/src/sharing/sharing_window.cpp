#include "sharing/sharing_window.hpp"

#include "desktop_helpers/window_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"

namespace lwcore {

namespace {

// The panel that the guard will admit: only a live address of the exact form the gateway serves its
// panel on, with the port written out (a page's address never shows http's default port, so the guard
// could not match one), and only for a worker home that can be named.
std::optional<LiveSharingPanel> panel_to_record(const std::optional<fdn::Url>& live, const platform::Environment& env) {
    if (!live || live->scheme() != "http" || live->host() != "127.0.0.1" || live->path() != "/panel") return std::nullopt;
    const auto port = live->port();
    if (!port) return std::nullopt;
    auto home = worker_home_text(env);
    if (!home || home->empty()) return std::nullopt;
    return LiveSharingPanel{std::move(*home), *port};
}

// Brings an existing Sharing window forward (loop thread); every label fails under the one name.
fdn::Result<void> show_sharing(const ShellTasks& app, const std::string& label) {
    if (auto shown = show_existing_window(app.windows, app.controls, label); !shown)
        return fdn::fail("cannot show sharing window: no window labelled " + label);
    return {};
}

WindowOptions sharing_window_options(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing,
                                     const std::string& label, const std::string& url) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = "Rovoze Sharing";
    options.width = 360;
    options.height = 460;
    options.min_width = 300;
    options.min_height = 380;
    options.on_navigation = sharing_navigation_handler(app, sharing);
    return options;
}

// The open itself, under the mark its caller holds. What it has to say goes to `said`, which the
// caller logs once it has let the mark go: whoever reads that line as the open's end may open again
// at once, and meets no mark.
fdn::Result<void> open_marked(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing, SharingOpenMode mode,
                              std::string& said) {
    if (mode == SharingOpenMode::Background) {
        said = "background Rovoze Sharing activation suppressed; no window is created, shown, focused or navigated";
        return {};
    }
    SharingPanelRecords& records = sharing->panels();
    const platform::Environment& env = sharing->env();
    WindowHost& windows = app.windows;
    const std::string live_label(kSharingLabel);
    // A live panel that said lately that its session holds is only brought forward: a new ticket
    // would reload it and drop what the user was doing there.
    const bool live_shown = TRY(call_on_loop<bool>(app.loop, [&windows, &live_label]() -> fdn::Result<bool> {
        return windows.has_window(live_label);
    }));
    if (live_shown && records.fresh_authorized_report()) {
        const bool shown = TRY(call_on_loop<bool>(app.loop, [&app, &windows, &live_label]() -> fdn::Result<bool> {
            if (!windows.has_window(live_label)) return false;
            TRY(show_sharing(app, live_label));
            return true;
        }));
        if (shown) return {};
    }

    const PanelTicketOutcome ticket = panel_ticket_json(request_live_panel_url(env, gateway_port(env)));
    const std::string target = ticket.live_url ? ticket.live_url->serialize() : packaged_sharing_url();
    records.replace_panel(panel_to_record(ticket.live_url, env));
    const std::string label(ticket.live_url ? kSharingLabel : kSharingSetupLabel);

    TRY(call_on_loop<void>(app.loop, [&windows, &app, &sharing, &label, &target]() -> fdn::Result<void> {
        const auto refresh = [&]() -> fdn::Result<void> {
            if (auto moved = windows.navigate(label, target); !moved)
                return fdn::fail(fdn::Error::context("cannot refresh sharing window", std::move(moved.error())));
            return show_sharing(app, label);
        };
        if (windows.has_window(label)) return refresh();
        auto made = windows.create_window(sharing_window_options(app, sharing, label, target));
        if (made) return {};
        // Another open may have made it meanwhile.
        if (windows.has_window(label)) return refresh();
        return fdn::fail(fdn::Error::context("cannot open sharing window", std::move(made.error())));
    }));
    if (auto hidden = hide_sharing_window(app, label); !hidden) {
        const std::string other(label == kSharingLabel ? kSharingSetupLabel : kSharingLabel);
        return fdn::fail(fdn::Error::context("cannot hide " + other + " window", std::move(hidden.error())));
    }
    if (ticket.failure) said = "live Rovoze Sharing panel unavailable: " + *ticket.failure;
    return {};
}

// The open under the mark taken for it; the mark is let go before the open's lines are written.
fdn::Result<void> open_and_unmark(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing,
                                  SharingOpenMode mode) {
    std::string said;
    auto opened = open_marked(app, sharing, mode, said);
    sharing->end_open();
    if (!said.empty()) app.write_log(said);
    return opened;
}

void report_open(const ShellTasks& app, const fdn::Result<void>& opened) {
    if (opened) return;
    app.write_log("open Rovoze Sharing failed: " + opened.error().text);
    show_message_dialog(app, "Rovoze Sharing could not open", opened.error().text);
}

}  // namespace

fdn::Result<void> open_sharing_window(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing,
                                      SharingOpenMode mode) {
    if (!sharing->begin_open()) {
        app.write_log(kSharingOpenCoalesced);
        return {};
    }
    return open_and_unmark(app, sharing, mode);
}

void report_sharing_open_failure(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing,
                                 SharingOpenMode mode) {
    report_open(app, open_sharing_window(app, sharing, mode));
}

void open_sharing_once(const ShellTasks& app, std::shared_ptr<SharingState> sharing, SharingOpenMode mode) {
    if (!sharing->begin_open()) {
        app.write_log(kSharingOpenCoalesced);
        return;
    }
    // The task's share of the state keeps the mark alive.
    bool started = start_blocking_task(app, [app, sharing, mode] { report_open(app, open_and_unmark(app, sharing, mode)); });
    // A stopping shell runs nothing: the mark must not outlive the request.
    if (!started) sharing->end_open();
}

NavigationHandler sharing_navigation_handler(ShellTasks app, std::shared_ptr<SharingState> sharing) {
    return [app = std::move(app), sharing = std::move(sharing)](const DesktopRoles&, const std::string&, const std::string& url) {
        if (is_tray_link(url)) {
            // The dispatcher only starts tasks for these links, so the loop is not held up.
            if (sharing->links()) (void)sharing->links()->dispatch(url);
            return false;
        }
        if (url == "lumenweaver://sharing?action=open-sharing") {
            open_sharing_once(app, sharing, SharingOpenMode::Background);
            return false;
        }
        return true;
    };
}

}  // namespace lwcore
