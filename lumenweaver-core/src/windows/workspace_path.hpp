#pragma once
// Workspace folders as workbench pages report them, and the window titles derived from them. Host
// rules: absolute means a leading "/".
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

// Unicode white space trimmed from both ends; an empty result is the empty folder (no folder). Fails
// with "workspace path is invalid" beyond 4096 bytes or with a NUL, and with "workspace path must be
// absolute" without a leading "/". Trailing "/" are cut while more than one character is left, so "/"
// stays "/"; nothing else changes (no "." or ".." resolution, no check that the folder exists).
fdn::Result<std::string> normalize_workspace_path(std::string_view text);

// "Empty Window" for no folder; else the folder's last component (invalid UTF-8 replaced), or the
// whole folder when it has none ("/").
std::string window_title_for_path(std::string_view folder);

}  // namespace lwcore
