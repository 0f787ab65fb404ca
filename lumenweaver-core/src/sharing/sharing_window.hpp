#pragma once
// The Sharing window: opening it (until the live panel is built, its setup view, the Sharing page
// packaged with the shell, in the window "sharing-setup"), the report of a failed open, the rule that
// lets one open run at a time, and the navigation handler that catches the shell's links in its page.
#include <cstdint>
#include <string>

#include "desktop_helpers/app_handle.hpp"
#include "foundation/error.hpp"
#include "platform/window_host.hpp"

namespace lwcore {

// Normal: create or bring forward the window. Background (an adopted sign-in): touch no window.
enum class SharingOpenMode : std::uint8_t { Normal = 0, Background = 2 };

// Normal: the setup view in "sharing-setup" ("Rovoze Sharing", 360 x 460, at least 300 x 380, its page
// navigation caught by sharing_navigation_handler) created, or brought back to the packaged page and
// forward, then the other Sharing window hidden; nothing or an error text. Background: logs
// "background Rovoze Sharing activation suppressed; no window is created, shown, focused or navigated"
// and succeeds. Any thread.
fdn::Result<void> open_sharing_window(const AppHandle& app, SharingOpenMode mode);

// open_sharing_window; a failure is logged ("open Rovoze Sharing failed: {}") and shown in the dialog
// "Rovoze Sharing could not open". Runs on the caller's thread.
void report_sharing_open_failure(const AppHandle& app, SharingOpenMode mode);

// Starts report_sharing_open_failure on a worker unless an open is still running; then the request is
// dropped with the log line "Rovoze Sharing open already in progress; coalescing repeated activation".
// Returns at once.
void open_sharing_once(const AppHandle& app, SharingOpenMode mode);

// The Sharing window's navigation handler: a tray link is dispatched and
// "lumenweaver://sharing?action=open-sharing" opens Sharing in the background, both cancelling the
// navigation; anything else goes ahead.
NavigationHandler sharing_navigation_handler(AppHandle app);

}  // namespace lwcore
