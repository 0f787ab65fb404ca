#pragma once
// The tray agent's state in one shell (the tray icon's own is platform's TrayState): made once with
// the shell's services and handed to the tray's works (the menus, the intent poller, the commands).
#include <atomic>

namespace lwcore {

struct TrayAgentState {
    // A workspace add is in its interactive part (marking the intent, the Sharing window, the
    // picker): one at a time, whichever thread or menu asks.
    std::atomic<bool> workspace_add_in_progress{false};
};

}  // namespace lwcore
