/*
 * Asks the dialog host for one folder; a missing answer and an empty list both give none.
 */
#include "sharing/workspace_picker.hpp"

namespace lwcore {

std::optional<std::string> pick_workspace_folder(DialogHost& dialogs) {
    auto chosen = dialogs.pick({.title = kWorkspacePickerTitle, .directory = true, .multiple = false});
    if (!chosen || chosen->empty()) return std::nullopt;
    return std::move(chosen->front());
}

}  // namespace lwcore
