#pragma once
// A pack's destination: its local service running and healthy, and, when a window is wanted, the
// pack's window opened or brought forward. Workbench windows ("flow", "build") get the desktop bridge
// and a registry entry; the window of "team" shows the live Sharing panel through a one-time local
// panel ticket. Also the workbench pages' menu action event.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_helpers/link_dispatcher.hpp"
#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "sharing/live_panel.hpp"
#include "sharing/sharing_state.hpp"
#include "supervisor/supervisor.hpp"
#include "windows/bridge_state.hpp"
#include "windows/pack_windows.hpp"

namespace lwcore {

// What the opener works with; the shell's services hand over their parts.
struct DestinationServices {
    std::shared_ptr<SupervisorState> supervisor;
    std::shared_ptr<BridgeState> bridge;
    std::shared_ptr<PackWindows> pack_windows;
    // What "team" opens: Sharing's window, through Sharing's state.
    std::shared_ptr<SharingState> sharing;
    // Where the tray links a Team window's page navigates to are dispatched.
    std::shared_ptr<const LinkDispatcher> links;
    // The shell's environment: the home folder, the worker home, the gateway.
    platform::Environment env = platform::Environment::of({});
};

// Opens pack `pack_id` (a worker thread: it waits for the service's health and for the loop thread).
// Its windows send the pages' new-window requests to the system browser; a Team window's page that
// navigates to a tray link has it dispatched instead (team_navigation_handler).
// Replies, members in this order: without a window {ok, port, outcome} ("spawned", "already_ours",
// "adopted_foreign"); a new window {ok, port, reused: false}; an existing window brought forward
// {ok, port, reused: true}. Failures, before any service starts: "DU Ridor AZI is retired. ..." for
// "flow" with a window, "unknown pack: <id>", "<name> is not a launchable workbench"; then the
// service start's text; for "team" the ticket request's text, the ticket-required text or "Team
// native Open refused a destination that is not a one-time local panel ticket"; "cannot refresh
// <name> window: <cause>"; "cannot create window: <cause>" (no registry entry stays). A service that
// was started keeps running after a later failure.
fdn::Result<fdn::json::Value> open_destination(const ShellTasks& app, const DestinationServices& services,
                                               std::string_view pack_id, const std::optional<std::string>& workspace,
                                               bool open_window);

// Whether `url` is a one-time local panel address of the Team service on `team_port`: http on
// exactly 127.0.0.1 with that port written out, path "/panel", no user name or password, and a query
// of exactly one pair "ticket" whose value is 4 to 128 ASCII letters, digits and "_" starting with
// kPanelTicketPrefix.
bool is_team_panel_address(std::string_view url, std::uint16_t team_port);

// Sends "lwcode:menu-action" with `payload` to the one window labelled `label` (any thread: the
// emission runs on the loop thread). The desktop's targeted emission reports no failure; a window
// that is gone by then receives nothing.
fdn::Result<void> emit_menu_action(const ShellTasks& app, std::string label, const fdn::json::Value& payload);

// The navigation handler of Team windows: a tray link is handed to the shell's link dispatcher and the
// navigation cancelled; anything else goes ahead.
NavigationHandler team_navigation_handler(std::shared_ptr<const LinkDispatcher> links);

// normalize_workspace_path with its failure, and an empty folder, as none.
std::optional<std::string> workspace_path_or_none(std::string_view text);
// "cannot refresh <name> window: <cause>".
std::string refresh_failed_error(std::string_view pack_name, std::string_view cause);

}  // namespace lwcore
