/*
 * Answers the desktop's window events: some windows are hidden instead of closed, focus is passed
 * to the bridge, and a destroyed window is taken off the lists. When it was the last one of a
 * pack, the pack's backend may be stopped and its trees recovered. The list of pack windows is
 * shared and changed under its mutex, while the stopping runs on a worker.
 */
#include "windows/window_lifecycle.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "desktop_helpers/window_helpers.hpp"
#include "packs/pack_recovery.hpp"
#include "shell_log/shell_log.hpp"
#include "supervisor/pack_works.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {

namespace {

bool hides_on_close(std::string_view label) {
    return label == kHomeLabel || label == kSharingLabel || label == kSharingSetupLabel;
}

// The pack of the destroyed window when it was that pack's last listed window; none otherwise (also
// for a window that was never listed).
std::optional<std::string> last_window_of_pack(PackWindows& windows, std::string_view label) {
    // One lock covers the search, the removal and the count, so when two windows of a pack go at
    // the same time only one call gets the pack id.
    std::lock_guard lock(windows.mutex);
    auto& list = windows.windows;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == label; });
    if (it == list.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry. With two windows listed for a pack,
    // the first to go gives none and the second gives the id.
    std::string pack_id = std::move(it->second);
    list.erase(it);
    const bool others = std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry.second == pack_id; });
    if (others) return std::nullopt;
    return pack_id;
}

void window_destroyed(const ShellTasks& app, const DestinationServices& services, const std::string& label) {
    unregister_workbench_window(*services.bridge, label);
    const auto pack_id = last_window_of_pack(*services.pack_windows, label);
    if (!pack_id) return;
    const SupervisorContext supervisor = services.supervisor->context();
    const Installation& installation = supervisor.installation;
    const auto resident = list_backend_pack_ids(installation.profile.default_packs, installation);
    // The backends of resident packs keep running without a window.
    if (std::find(resident.begin(), resident.end(), *pack_id) != resident.end()) return;
    auto entry = take_supervised_entry(supervisor, *pack_id);
    // A backend this shell did not start is left alone.
    if (!entry) return;
    // Shared, so the closure can be copied to a worker and still be run here, with both referring
    // to the one entry.
    auto taken = std::make_shared<SupervisedService>(std::move(*entry));
    // Everything is captured by value because the worker may run after this function has returned.
    // Recovery comes after the stop call, not while the backend is still being stopped.
    auto stop = [state = services.supervisor, taken, id = *pack_id] {
        stop_supervised_entry(state->context(), *taken);
        append_core_log("last window for " + id + " closed; backend stopped");
        recover_after_last_window(state->pack_claims, state->installation->data_dir, id);
    };
    // Only a shell that is stopping refuses work; the backend still must not outlive its last window.
    if (!start_blocking_task(app, stop)) stop();
}

}  // namespace

void recover_after_last_window(PackClaims& claims, const std::filesystem::path& data_dir, std::string_view pack_id) {
    recover_pack_trees(claims, data_dir, pack_id, "last window closed");
}

void on_window_event(const ShellTasks& app, const DestinationServices& services, WindowEvent& event) {
    switch (event.kind) {
        case WindowEventKind::CloseRequested:
            // For other windows `prevent_close` is left as it came.
            if (!hides_on_close(event.label)) return;
            event.prevent_close = true;
            app.windows.hide_window(event.label);
            return;
        case WindowEventKind::Destroyed:
            return window_destroyed(app, services, event.label);
        case WindowEventKind::Focused:
            return mark_workbench_focused(*services.bridge, event.label);
        case WindowEventKind::PageLoaded:
            return;
    }
}

void install_window_event_handler(const ShellTasks& app, const DestinationServices& services) {
    // The handler is kept after this function returns, so it holds copies and not references to
    // the parameters.
    app.windows.set_window_event_handler([app, services](const DesktopRoles&, WindowEvent& event) {
        on_window_event(app, services, event);
    });
}

}  // namespace lwcore
