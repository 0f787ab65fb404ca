#pragma once
// The workspace authority's state file, "state/workspace-mounts.json" under the state root, and the
// folder "state/worktrees" where private lease folders live.
#include <filesystem>
#include <string>

#include "foundation/error.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/context.hpp"
#include "workspace/records.hpp"

namespace rediru {

// Paths under the state root that LW_BASE_STATE_ROOT or the context's base root names (worked out
// afresh on every call; a relative LW_BASE_STATE_ROOT fails with kStateRootNotAbsolute).
fdn::Result<std::filesystem::path> mount_state_path(const WorkspaceContext& ctx);
fdn::Result<std::filesystem::path> worktree_path(const WorkspaceContext& ctx, const std::string& name);

// A missing file is an empty state; otherwise "MOUNT_STATE_READ_FAILED: ..." or
// "MOUNT_STATE_CORRUPT: ...".
fdn::Result<MountState> load_mount_state(const WorkspaceContext& ctx);
// Replaces the file atomically with the whole state; "MOUNT_STATE_WRITE_FAILED: ..." on failure,
// the previous file left as it was.
fdn::Result<> save_mount_state(const WorkspaceContext& ctx, const MountState& state);

}  // namespace rediru
