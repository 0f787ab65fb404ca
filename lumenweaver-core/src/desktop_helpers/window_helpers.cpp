/*
 * Gives the shell its dialogs, its home window, the hiding of a Sharing window and the tray-link
 * test. Window work goes through call_on_loop, so a check for a window and the act on it run as
 * one piece of work on the loop thread. Dialogs go to a pool worker, which can wait for the answer
 * while the caller goes on. open_home joins the two: it waits for ensure_home_window, then logs
 * and shows a failure.
 */
#include "desktop_helpers/window_helpers.hpp"

#include <array>

#include "platform/local_origin.hpp"

namespace lwcore {

void ask_in_dialog(const ShellTasks& app, MessageDialogOptions options,
                   std::function<void(std::optional<std::size_t>)> answered) {
    (void)start_blocking_task(app, [&dialogs = app.dialogs, options = std::move(options), answered = std::move(answered)] {
        auto answer = dialogs.message_dialog(options);
        // Empty when nobody wants the answer, as from show_message_dialog; calling an empty
        // std::function would throw.
        if (answered) answered(answer);
    });
}

void show_message_dialog(const ShellTasks& app, std::string title, std::string message) {
    ask_in_dialog(app, {.title = std::move(title), .message = std::move(message)}, nullptr);
}

fdn::Result<void> show_existing_window(WindowHost& windows, WindowControls& controls, std::string_view label) {
    const std::string l(label);
    // Our desktop shows, restores and focuses any window it has (the window manager finishes the
    // restore later); a window that is gone is the one way this fails.
    if (!windows.has_window(label)) return fdn::fail("cannot show " + l + " window: no window labelled " + l);
    windows.show_window(label);
    // Only a minimized window is restored; when its state cannot be had, the restore is skipped
    // and the window is still focused.
    if (auto state = controls.window_state(label); state && state->minimized) controls.unminimize_window(label);
    windows.focus_window(label);
    return {};
}

fdn::Result<void> ensure_home_window(const ShellTasks& app) {
    return call_on_loop<void>(app.loop, [&windows = app.windows, &controls = app.controls]() -> fdn::Result<void> {
        // Check and creation share one piece of loop work, so a request from another thread cannot
        // slip a second home window in between them.
        if (windows.has_window(kHomeLabel)) return show_existing_window(windows, controls, kHomeLabel);
        WindowOptions home;
        home.label = std::string(kHomeLabel);
        home.url = local_page_url("/index.html");
        home.title = "Lumenweaver";
        home.width = 1100;
        home.height = 760;
        home.min_width = 880;
        home.min_height = 600;
        if (auto made = windows.create_window(home); !made)
            return fdn::fail(fdn::Error::context("cannot open home window", made.error()));
        return {};
    });
}

void open_home(const ShellTasks& app) {
    if (auto shown = ensure_home_window(app); !shown) {
        // Logged before the dialog is asked for, since a pool that is stopping refuses the dialog
        // and the log line is then the only trace.
        app.write_log("open Lumenweaver Home failed: " + shown.error().text);
        show_message_dialog(app, "Lumenweaver Home could not open", shown.error().text);
    }
}

void spawn_shell_task(const ShellTasks& app) {
    (void)start_blocking_task(app, [app] { open_home(app); });
}

fdn::Result<void> hide_sharing_window(const ShellTasks& app, std::string_view shown_label) {
    const std::string hide(shown_label == kSharingLabel ? kSharingSetupLabel : kSharingLabel);
    return call_on_loop<void>(app.loop, [&windows = app.windows, hide]() -> fdn::Result<void> {
        if (windows.has_window(hide)) windows.hide_window(hide);
        return {};
    });
}

std::string packaged_sharing_url() { return local_page_url("/sharing.html"); }

bool is_tray_link(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kTrayLinks = {
        "lumenweaver://tray?action=open-file", "lumenweaver://tray?action=open-folder",
        "lumenweaver://tray?action=add-workspace", "lumenweaver://tray?action=check-updates"};
    for (std::string_view link : kTrayLinks)
        if (url == link) return true;
    return false;
}

}  // namespace lwcore
