#include "sharing/sharing_window.hpp"

#include "desktop_helpers/window_helpers.hpp"
#include "sharing/sharing_works.hpp"
#include "sharing/worker_session.hpp"

namespace lwcore {

namespace {

void write_log(const AppHandle& app, std::string_view line) {
    if (app.log) app.log(line);
}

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
fdn::Result<void> show_sharing(Desktop& desktop, const std::string& label) {
    if (auto shown = show_existing_window(desktop, desktop, label); !shown)
        return fdn::fail("cannot show sharing window: no window labelled " + label);
    return {};
}

WindowOptions sharing_window_options(const AppHandle& app, const std::string& label, const std::string& url) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.title = "Rovoze Sharing";
    options.width = 360;
    options.height = 460;
    options.min_width = 300;
    options.min_height = 380;
    options.on_navigation = sharing_navigation_handler(app);
    return options;
}

}  // namespace

fdn::Result<void> open_sharing_window(const AppHandle& app, SharingOpenMode mode) {
    return open_sharing_window(app, mode, sharing_panel_records());
}

fdn::Result<void> open_sharing_window(const AppHandle& app, SharingOpenMode mode, SharingPanelRecords& records) {
    if (mode == SharingOpenMode::Background) {
        write_log(app, "background Rovoze Sharing activation suppressed; no window is created, shown, focused or navigated");
        return {};
    }
    Desktop& desktop = *app.desktop;
    const std::string live_label(kSharingLabel);
    // A live panel that said lately that its session holds is only brought forward: a new ticket
    // would reload it and drop what the user was doing there.
    const bool live_shown = TRY(call_on_loop<bool>(desktop, [&desktop, &live_label]() -> fdn::Result<bool> {
        return desktop.has_window(live_label);
    }));
    if (live_shown && records.fresh_authorized_report()) {
        const bool shown = TRY(call_on_loop<bool>(desktop, [&desktop, &live_label]() -> fdn::Result<bool> {
            if (!desktop.has_window(live_label)) return false;
            TRY(show_sharing(desktop, live_label));
            return true;
        }));
        if (shown) return {};
    }

    const PanelTicketOutcome ticket = panel_ticket_json(request_live_panel_url(app.env, gateway_port(app.env)));
    const std::string target = ticket.live_url ? ticket.live_url->serialize() : packaged_sharing_url();
    records.replace_panel(panel_to_record(ticket.live_url, app.env));
    const std::string label(ticket.live_url ? kSharingLabel : kSharingSetupLabel);

    TRY(call_on_loop<void>(desktop, [&desktop, &app, &label, &target]() -> fdn::Result<void> {
        const auto refresh = [&]() -> fdn::Result<void> {
            if (auto moved = desktop.navigate(label, target); !moved)
                return fdn::fail(fdn::Error::context("cannot refresh sharing window", std::move(moved.error())));
            return show_sharing(desktop, label);
        };
        if (desktop.has_window(label)) return refresh();
        auto made = desktop.create_window(sharing_window_options(app, label, target));
        if (made) return {};
        // Another open may have made it meanwhile.
        if (desktop.has_window(label)) return refresh();
        return fdn::fail(fdn::Error::context("cannot open sharing window", std::move(made.error())));
    }));
    if (auto hidden = hide_sharing_window(app, label); !hidden) {
        const std::string other(label == kSharingLabel ? kSharingSetupLabel : kSharingLabel);
        return fdn::fail(fdn::Error::context("cannot hide " + other + " window", std::move(hidden.error())));
    }
    if (ticket.failure) write_log(app, "live Rovoze Sharing panel unavailable: " + *ticket.failure);
    return {};
}

void report_sharing_open_failure(const AppHandle& app, SharingOpenMode mode) {
    if (auto opened = open_sharing_window(app, mode); !opened) {
        write_log(app, "open Rovoze Sharing failed: " + opened.error().text);
        show_message_dialog(app, "Rovoze Sharing could not open", opened.error().text);
    }
}

void open_sharing_once(const AppHandle& app, SharingOpenMode mode) {
    std::atomic<bool>& in_progress = app.shared->sharing_open_in_progress;
    if (in_progress.exchange(true)) {
        write_log(app, "Rovoze Sharing open already in progress; coalescing repeated activation");
        return;
    }
    // The task's copy of the handle keeps the mark alive.
    bool started = start_blocking_task(app, [app, mode] {
        report_sharing_open_failure(app, mode);
        app.shared->sharing_open_in_progress.exchange(false);
    });
    // A stopping shell runs nothing: the mark must not outlive the request.
    if (!started) in_progress.exchange(false);
}

void open_sharing_once_and_wait(const AppHandle& app, SharingOpenMode mode) {
    if (app.shared->sharing_open_in_progress.exchange(true)) {
        write_log(app, "Rovoze Sharing open already in progress; coalescing repeated activation");
        return;
    }
    report_sharing_open_failure(app, mode);
    app.shared->sharing_open_in_progress.exchange(false);
}

NavigationHandler sharing_navigation_handler(AppHandle app) {
    return [app = std::move(app)](Desktop&, const std::string&, const std::string& url) {
        if (is_tray_link(url)) {
            // The dispatcher only starts tasks for these links, so the loop is not held up.
            (void)app.shared->dispatch_link(url);
            return false;
        }
        if (url == "lumenweaver://sharing?action=open-sharing") {
            open_sharing_once(app, SharingOpenMode::Background);
            return false;
        }
        return true;
    };
}

}  // namespace lwcore
