/*
 * Keeps the table of workbench windows and answers questions about it. The functions that touch
 * the table lock its non-recursive mutex themselves, so a caller must not already hold it. A
 * window is registered first; the focus, folder and lookup calls then act on its label until it is
 * unregistered. The table can name a window that the desktop does not have, which is why
 * find_workbench_window asks the WindowHost as well.
 */
#include "windows/bridge_state.hpp"

#include <vector>

#include "windows/workspace_path.hpp"

namespace lwcore {

bool is_workbench_kind(std::string_view kind) { return kind == "flow" || kind == "build"; }

std::string build_window_label(std::uint16_t port) { return "build-" + std::to_string(port); }

void register_workbench_window(BridgeState& state, std::string_view label, std::string_view kind, std::uint16_t port,
                               std::optional<std::string_view> folder) {
    if (!is_workbench_kind(kind)) return;
    std::string normalized;
    // Done before the lock, so that the path work does not hold up other threads.
    if (folder) {
        if (auto n = normalize_workspace_path(*folder)) normalized = std::move(*n);
    }
    std::lock_guard lock(state.mutex);
    // try_emplace leaves an existing entry as it is, so "build-8080" registered again without a
    // folder keeps the folder it had.
    auto [it, inserted] = state.registrations.try_emplace(std::string(label));
    if (inserted) it->second.kind = std::string(kind);
    it->second.port = port;
    if (!normalized.empty()) it->second.workspace_folder = std::move(normalized);
}

void unregister_workbench_window(BridgeState& state, std::string_view label) {
    std::lock_guard lock(state.mutex);
    state.registrations.erase(std::string(label));
    // Together with the test in mark_workbench_focused this keeps preferred_label naming a
    // registered window.
    if (state.preferred_label == label) state.preferred_label.reset();
}

void mark_workbench_focused(BridgeState& state, std::string_view label) {
    std::lock_guard lock(state.mutex);
    if (state.registrations.contains(std::string(label))) state.preferred_label = std::string(label);
}

std::optional<WorkbenchRegistration> workbench_registration(const BridgeState& state, std::string_view label) {
    std::lock_guard lock(state.mutex);
    auto it = state.registrations.find(std::string(label));
    if (it == state.registrations.end()) return std::nullopt;
    return it->second;
}

bool set_workbench_folder(BridgeState& state, std::string_view label, std::string_view folder) {
    std::lock_guard lock(state.mutex);
    auto it = state.registrations.find(std::string(label));
    if (it == state.registrations.end()) return false;
    // Stored as given, without normalising; unlike in register_workbench_window, an empty text
    // clears the folder.
    it->second.workspace_folder = std::string(folder);
    return true;
}

std::optional<std::string> find_workbench_window(const WindowHost& desktop, const BridgeState& state) {
    std::optional<std::string> preferred;
    std::vector<std::string> labels;
    {
        std::lock_guard lock(state.mutex);
        preferred = state.preferred_label;
        for (const auto& [label, r] : state.registrations) labels.push_back(label);
    }
    if (preferred && desktop.has_window(*preferred)) return preferred;
    for (const auto& label : labels)
        if (desktop.has_window(label)) return label;
    return std::nullopt;
}

std::uint32_t next_app_window_number(BridgeState& state) {
    std::lock_guard lock(state.app_window_mutex);
    // Raised before it is returned, so the first window gets 1.
    return ++state.app_window_counter;
}

void focus_window(WindowHost& windows, WindowControls& controls, std::string_view label) {
    // An unknown state counts as not minimised, and the show and focus steps still run.
    if (auto s = controls.window_state(label); s && s->minimized) controls.unminimize_window(label);
    windows.show_window(label);
    windows.focus_window(label);
}

}  // namespace lwcore
