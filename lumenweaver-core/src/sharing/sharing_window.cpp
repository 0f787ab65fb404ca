#include "sharing/sharing_window.hpp"

#include "desktop_helpers/window_helpers.hpp"

namespace lwcore {

namespace {

void write_log(const AppHandle& app, std::string_view line) {
    if (app.log) app.log(line);
}

}  // namespace

fdn::Result<void> open_sharing_window(const AppHandle& app, SharingOpenMode mode) {
    if (mode == SharingOpenMode::Background) {
        write_log(app, "background Rovoze Sharing activation suppressed; no window is created, shown, focused or navigated");
        return {};
    }
    Desktop& desktop = *app.desktop;
    const std::string label(kSharingSetupLabel);
    TRY(call_on_loop<void>(desktop, [&desktop, &app, label]() -> fdn::Result<void> {
        const std::string page = packaged_sharing_url();
        if (desktop.has_window(label)) {
            if (desktop.window_url(label) != page) TRY(desktop.navigate(label, page));
            return show_existing_window(desktop, label);
        }
        WindowOptions setup;
        setup.label = label;
        setup.url = page;
        setup.title = "Rovoze Sharing";
        setup.width = 360;
        setup.height = 460;
        setup.min_width = 300;
        setup.min_height = 380;
        setup.on_navigation = sharing_navigation_handler(app);
        return desktop.create_window(setup);
    }));
    return hide_sharing_window(app, label);
}

void report_sharing_open_failure(const AppHandle& app, SharingOpenMode mode) {
    if (auto opened = open_sharing_window(app, mode); !opened) {
        write_log(app, "open Rovoze Sharing failed: " + opened.error().text);
        show_message_dialog(app, "Rovoze Sharing could not open", opened.error().text);
    }
}

void open_sharing_once(const AppHandle& app, SharingOpenMode mode) {
    auto in_progress = app.sharing_open_in_progress;
    if (in_progress->exchange(true)) {
        write_log(app, "Rovoze Sharing open already in progress; coalescing repeated activation");
        return;
    }
    bool started = start_blocking_task(app, [app, mode, in_progress] {
        report_sharing_open_failure(app, mode);
        in_progress->exchange(false);
    });
    // A stopping shell runs nothing: the mark must not outlive the request.
    if (!started) in_progress->exchange(false);
}

NavigationHandler sharing_navigation_handler(AppHandle app) {
    return [app = std::move(app)](Desktop&, const std::string&, const std::string& url) {
        if (is_tray_link(url)) {
            // The dispatcher only starts tasks for these links, so the loop is not held up.
            if (app.dispatch_deep_link) app.dispatch_deep_link(url);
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
