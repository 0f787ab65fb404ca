#pragma once
// The folder picker through which the user names a folder to add as a Rovoze Workspace.
#include <optional>
#include <string>

#include "platform/dialog_host.hpp"

namespace lwcore {

inline constexpr const char* kWorkspacePickerTitle = "Add Rovoze Workspace";

// Shows the blocking folder picker "Add Rovoze Workspace" (one folder, no start folder) and gives the
// chosen folder, or none when the user cancelled. Any thread but the loop's: it waits for the user.
std::optional<std::string> pick_workspace_folder(DialogHost& dialogs);

}  // namespace lwcore
