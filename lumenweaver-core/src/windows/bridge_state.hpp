#pragma once
// The registry of workbench windows: for every open Flow or Build window, its kind, the port of the
// pack backend whose page it shows and the workspace folder it has open, and which of them had the
// focus last; beside it, the counter that numbers app windows. One per shell process, created empty
// at start and never persisted.
//
// Every operation holds the registry's mutex for a short, bounded time and never while it asks the
// desktop for a window: callers copy what they need out first.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/window_host.hpp"

namespace lwcore {

struct WorkbenchRegistration {
    std::string kind;  // "flow" or "build"
    // A normalised absolute folder, or empty when the window has no folder open.
    std::string workspace_folder;
    std::uint16_t port = 0;

    friend bool operator==(const WorkbenchRegistration&, const WorkbenchRegistration&) = default;
};

struct BridgeState {
    mutable std::mutex mutex;
    // Iteration order is the hash map's and means nothing.
    std::unordered_map<std::string, WorkbenchRegistration> registrations;
    std::optional<std::string> preferred_label;

    // Counts every app window ever opened; only ever goes up (wrapping at 2^32).
    std::mutex app_window_mutex;
    std::uint32_t app_window_counter = 0;
};

// Exactly "flow" and "build", byte for byte.
bool is_workbench_kind(std::string_view kind);
// "build-<port>": the label of the Build window of a backend.
std::string build_window_label(std::uint16_t port);

// A new label is recorded with the kind, the port and the folder; an existing one keeps its kind and
// takes the port. A given folder that normalises to a non-empty folder replaces the recorded one;
// none, an empty or an invalid folder keeps it. Kinds other than the workbench kinds are ignored.
void register_workbench_window(BridgeState& state, std::string_view label, std::string_view kind, std::uint16_t port,
                               std::optional<std::string_view> folder = std::nullopt);
// Removes the label (unknown labels are ignored) and the preference for it.
void unregister_workbench_window(BridgeState& state, std::string_view label);
// A registered label becomes the preferred window; others change nothing.
void mark_workbench_focused(BridgeState& state, std::string_view label);
// A copy of the label's registration.
std::optional<WorkbenchRegistration> workbench_registration(const BridgeState& state, std::string_view label);
// The registered window's folder becomes `folder` (a normalised folder or empty); false when the label
// is not registered.
bool set_workbench_folder(BridgeState& state, std::string_view label, std::string_view folder);
// The one workbench window to act on: the preferred one while it is open, else any registered window
// that is open (loop thread).
std::optional<std::string> find_workbench_window(const WindowHost& desktop, const BridgeState& state);
// The next app window number.
std::uint32_t next_app_window_number(BridgeState& state);

// Restores the window when it is minimised, shows it and gives it the focus; each step is best effort
// (loop thread).
void focus_window(WindowHost& windows, WindowControls& controls, std::string_view label);

}  // namespace lwcore
