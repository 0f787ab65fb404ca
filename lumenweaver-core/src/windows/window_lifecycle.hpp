#pragma once
// What the shell does over the life of its windows and of the pack backends behind them: the home and
// Sharing windows survive a close by hiding; a destroyed window leaves the workbench registry and the
// pack windows list, and when it was the last window of a pack that is not resident, the backend this
// shell started for it is stopped and the pack's trees recovered; a focused workbench window becomes
// the preferred one.
#include <filesystem>
#include <string_view>

#include "desktop_helpers/shell_tasks.hpp"
#include "windows/destination.hpp"

namespace lwcore {

// One window event (loop thread). A destroyed window never makes the loop wait for a backend to stop:
// the backend's supervisor entry is taken here, and its stop, the log line "last window for <id>
// closed; backend stopped" and the recovery pass run on the blocking pool.
void on_window_event(const ShellTasks& app, const DestinationServices& services, WindowEvent& event);

// Installs on_window_event on the desktop's windows, every one; before the first window opens.
void install_window_event_handler(const ShellTasks& app, const DestinationServices& services);

// The pack store's recovery pass for the pack after its last window closed ("last window closed"); its
// outcome goes to the shell log only.
void recover_after_last_window(PackClaims& claims, const std::filesystem::path& data_dir, std::string_view pack_id);

}  // namespace lwcore
