#pragma once
// A run's workspace lease: taken by the launch, given back by the supervisor (or by the launch when
// the runner cannot start). Both work on the live mount state, which the caller holds under the
// mount-state lock; both block (git, the state file).
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/error.hpp"
#include "workspace/context.hpp"
#include "workspace/records.hpp"

namespace rediru {

struct RunLease {
    WorkspaceLease lease;
    std::string workspace;  // the folder the runner works in: the worktree, or the mount's own folder
};

// Grants a "worktree" or "exclusive-write" lease held by the run, isolates a worktree, checks the
// isolation and saves the state; the live state changes only when all of that succeeded (a worktree
// made on the way is removed again).
fdn::Result<RunLease> take_run_lease(const WorkspaceContext& ctx, MountState& live, const std::string& mount_id,
                                     const std::string& mode, const std::string& run_id, std::uint64_t ttl_ms);

// Releases the lease; a lease the state no longer knows counts as released.
fdn::Result<> release_run_lease(const WorkspaceContext& ctx, MountState& live, const std::string& lease_id);

}  // namespace rediru
