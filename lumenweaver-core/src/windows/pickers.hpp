#pragma once
// The native pickers of the workbench pages and of the menu's Open Folder: the folder a dialog starts
// in, the file types a page may ask for, and the reply a page receives.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json.hpp"
#include "platform/dialog_host.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// The user's home folder: HOME, or USERPROFILE only when HOME is not set at all; none when that value
// is not an absolute path (the empty value included).
std::optional<std::string> absolute_home_folder(const platform::Environment& env);

// Where a picker opens: the first of the options' `defaultPath` (when the options are an object and it
// is text), the workspace folder, that folder's parent, the home folder's "Documents" and the home
// folder that is an absolute path naming a directory (links followed), unchanged; none when no
// candidate passes and the system chooses.
std::optional<std::string> picker_start_folder(const std::optional<fdn::json::Value>& options,
                                               std::string_view workspace_folder, const platform::Environment& env);

// The file types a page asks for in `filters`: the first 32 elements looked at, each a label ("Files"
// when it has none that is text, cut to 80 characters) and up to 64 extensions that read as one plain
// extension after their leading dots; filters left without an extension are dropped. None survives, or
// no array: "Secret Files" (txt, md, markdown, json, env) and "All Files" (*).
std::vector<FileFilter> picker_file_filters(const std::optional<fdn::json::Value>& options);

// {canceled: true, path: null}, or {canceled: false, path: <chosen>}.
fdn::json::Value picker_reply(const std::optional<std::string>& chosen);

}  // namespace lwcore
