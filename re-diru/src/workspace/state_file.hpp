#pragma once
// The workspace authority's state file, "state/workspace-mounts.json" under the state root, and the
// folder "state/worktrees" where private lease folders live.
#include <filesystem>
#include <string>

#include "foundation/error.hpp"
#include "main/support_readers.hpp"
#include "workspace/records.hpp"

namespace rediru {

// Paths under the state root that LW_BASE_STATE_ROOT or the given base root names.
std::filesystem::path mount_state_path(const std::string& base_root);
std::filesystem::path worktree_path(const std::string& base_root, const std::string& name);

// A missing file is an empty state; otherwise "MOUNT_STATE_READ_FAILED: ..." or
// "MOUNT_STATE_CORRUPT: ...".
fdn::Result<MountState> load_mount_state(const std::string& base_root);
// Replaces the file atomically with the whole state; "MOUNT_STATE_WRITE_FAILED: ..." on failure,
// the previous file left as it was.
fdn::Result<> save_mount_state(const std::string& base_root, const MountState& state);

// The platform's description of an error code: "<message> (os error N)".
std::string os_error_text(const std::error_code& ec);
std::string os_error_text(int errno_value);

}  // namespace rediru
