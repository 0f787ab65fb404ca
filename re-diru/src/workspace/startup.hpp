#pragma once
// The workspace authority's part in the service's start-up: load the mount state, then sweep the
// leases that are due. The service refuses to start (exit code 78) when either fails.
//
// PLACEHOLDER: until the workspace lease manager lands, the state is always empty. Replace
// `MountState` with the real record (and drop this definition) and fill both functions in.
#include <string_view>

#include "foundation/error.hpp"

namespace rediru {

struct MountState {};

// Resolves the state root with state_root(base_root) first (so a relative LW_BASE_STATE_ROOT ends
// the process with exit code 2 here), then reads "state/workspace-mounts.json" under it; a missing
// file is an empty state.
fdn::Result<MountState> load_mount_state(std::string_view base_root);
// Releases the leases that are due and saves the state file.
fdn::Result<MountState> sweep_expired_leases(std::string_view base_root, MountState state);

}  // namespace rediru
