#pragma once
// The Sharing window: the gateway's live panel in the window "sharing" when the gateway gives this
// device a panel ticket, else the setup view, the Sharing page packaged with the shell, in the window
// "sharing-setup"; the report of a failed open, the rule that lets one open run at a time (every open
// meets the mark in Sharing's state), and the navigation handler that catches the shell's links in its
// pages.
#include <cstdint>
#include <memory>
#include <string>

#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "platform/window_host.hpp"
#include "sharing/sharing_state.hpp"

namespace lwcore {

// Normal: create or bring forward the window. Background (an adopted sign-in): touch no window.
enum class SharingOpenMode : std::uint8_t { Normal = 0, Background = 2 };

// The line logged when an open meets the mark of one that still runs: the request is dropped, and the
// open that runs shows the window.
inline constexpr std::string_view kSharingOpenCoalesced =
    "Rovoze Sharing open already in progress; coalescing repeated activation";

// Normal: when the `sharing` window shows a panel that said at most 25,000 ms ago that its session is
// authorized, that window is only brought forward. Otherwise a panel ticket is asked of the gateway
// (ROVOZE_GATEWAY_PORT, else 9209) and the live panel opened in "sharing", or, without one, the setup
// view in "sharing-setup": the window is created ("Rovoze Sharing", 360 x 460, at least 300 x 380, its
// page navigation caught by sharing_navigation_handler over `sharing`) or navigated to the page and brought forward,
// and the other Sharing window hidden. Each such refresh records which panel was opened, for the panel
// guard. A panel that is not available is logged ("live Rovoze Sharing panel unavailable: {}"), not a
// failure. Background: logs "background Rovoze Sharing activation suppressed; no window is created,
// shown, focused or navigated" and succeeds. Errors: "cannot refresh sharing window: {}", "cannot show
// sharing window: {}", "cannot open sharing window: {}", "cannot hide {} window: {}". While another
// open runs, logs kSharingOpenCoalesced and succeeds. Blocks on the gateway and the loop: call it from
// a worker; the open has ended when it returns.
fdn::Result<void> open_sharing_window(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing,
                                      SharingOpenMode mode);

// open_sharing_window; a failure is logged ("open Rovoze Sharing failed: {}") and shown in the dialog
// "Rovoze Sharing could not open". Runs on the caller's thread.
void report_sharing_open_failure(const ShellTasks& app, const std::shared_ptr<SharingState>& sharing,
                                 SharingOpenMode mode);

// report_sharing_open_failure on a worker, unless an open is still running: then the request is
// dropped with the log line kSharingOpenCoalesced. Returns at once.
void open_sharing_once(const ShellTasks& app, std::shared_ptr<SharingState> sharing, SharingOpenMode mode);

// The Sharing window's navigation handler: a tray link is handed to the shell's link dispatcher (in
// Sharing's state) and "lumenweaver://sharing?action=open-sharing" opens Sharing in the background,
// both cancelling the navigation; anything else goes ahead.
NavigationHandler sharing_navigation_handler(ShellTasks app, std::shared_ptr<SharingState> sharing);

}  // namespace lwcore
