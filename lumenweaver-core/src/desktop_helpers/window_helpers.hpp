#pragma once
// Small operations many parts of the shell share: message dialogs, the home window, bringing a window
// forward, hiding the second Sharing window, opening Home on a worker, and the tray links. Each may be called from any thread that holds the shell's tasks; window work runs
// on the loop thread (the helpers post it there and wait when the caller is elsewhere).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "platform/dialog_host.hpp"
#include "platform/window_host.hpp"

namespace lwcore {

inline constexpr std::string_view kHomeLabel = "home";
inline constexpr std::string_view kSharingLabel = "sharing";
inline constexpr std::string_view kSharingSetupLabel = "sharing-setup";

// An information dialog with one OK button and no parent, shown by a worker of the blocking pool; returns
// at once and hears nothing of the dismissal. A shell that is stopping shows nothing.
void show_message_dialog(const ShellTasks& app, std::string title, std::string message);
// The same for a dialog of the caller's making (buttons, an owner window): `answered` receives the
// pressed button's index, or none when the dialog was closed, on that worker.
void ask_in_dialog(const ShellTasks& app, MessageDialogOptions options,
                   std::function<void(std::optional<std::size_t>)> answered);

// Shows, unminimises and focuses an existing window (loop thread). "cannot show {label} window:
// {cause}" when there is no such window any more; the desktop's restore and focus cannot fail.
fdn::Result<void> show_existing_window(WindowHost& windows, WindowControls& controls, std::string_view label);

// The home window ("home": the pack launcher "index.html", titled "Lumenweaver", 1100 x 760, at least
// 880 x 600) brought forward, created when there is none. Errors: those of show_existing_window, or
// "cannot open home window: {cause}".
fdn::Result<void> ensure_home_window(const ShellTasks& app);
// ensure_home_window; a failure is logged ("open Lumenweaver Home failed: {}") and shown in the dialog
// "Lumenweaver Home could not open".
void open_home(const ShellTasks& app);
// open_home on a worker of the blocking pool; returns at once.
void spawn_shell_task(const ShellTasks& app);

// Hides the other window of the Sharing pair: "sharing-setup" when `shown_label` is exactly "sharing",
// else "sharing". Nothing to hide is success; the desktop hides any window it has, so only a loop that
// has ended fails it.
fdn::Result<void> hide_sharing_window(const ShellTasks& app, std::string_view shown_label);

// The Sharing page packaged with the shell: the local page origin followed by "/sharing.html".
std::string packaged_sharing_url();

// The four tray links that windows of the shell catch in their pages' navigation and dispatch: open a
// file, open a folder, add a workspace, check for updates. Compared as whole texts.
bool is_tray_link(std::string_view url);

}  // namespace lwcore
