#pragma once
// The workspace authority: mounts, leases with holders, expiry and fencing epochs, isolation as git
// worktrees or folder copies, two-phase release and the expiry sweep.
//
// Every operation on the live state runs with the mount-state lock held by its caller (a route,
// through SharedMountState::run_locked; start-up, before any request) and takes that state as
// `live`; they give records or errors, an error carrying the status its route answers with. They
// block (git, files): run them on the blocking pool. Changes are made on a copy of the whole
// MountState, the copy is saved, and only then does it replace the live state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "service_core/request_records.hpp"
#include "workspace/context.hpp"
#include "workspace/records.hpp"
#include "workspace/time_texts.hpp"

namespace rediru {

// The signed scope of a request admitted by the capability gate; present only on the capability
// twins of the routes. A lease taken under it must name exactly this scope as its holder.
struct LeaseCapabilityScope {
    std::string tenant_id;
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
};

inline constexpr std::string_view kCapabilityLeaseHolderMismatch = "CAPABILITY_LEASE_HOLDER_MISMATCH";

// ---- Start-up -----------------------------------------------------------------------------------

// The state the authority starts with: load_mount_state, then sweep_expired_leases on it, installed
// as the live state under the lock. The service refuses to start when either fails (the live state
// is then left as it was).
fdn::Result<> load_workspace_authority(WorkspaceContext& ctx);

// ---- Mounts -----------------------------------------------------------------------------------

// "wsm_" + 64-bit FNV-1a of the text's bytes as 16 lower-case hex digits.
std::string mount_id_for_root(std::string_view canonical_root);

struct MountRegistration {
    bool existing = false;  // the folder was mounted already
    WorkspaceMount mount;
};
fdn::Result<MountRegistration> register_workspace_mount(const WorkspaceContext& ctx, MountState& live,
                                                        const MountRequest& request);

struct ListedLease {
    WorkspaceLease lease;
    // SHA-256 of the canonical text of an isolated folder that still exists.
    std::optional<std::string> execution_root_digest;
};
struct MountListing {
    std::vector<ListedLease> leases;
    std::vector<WorkspaceMount> mounts;
};
// Sweeps stale leases first.
fdn::Result<MountListing> list_workspace_mounts(const WorkspaceContext& ctx, MountState& live);

// ---- Leases -----------------------------------------------------------------------------------

// The holder a new lease records: the request's (or {"product":"unknown"} when it sends none), or
// under a capability scope exactly the scope, refused with 403 CAPABILITY_LEASE_HOLDER_MISMATCH
// (answered in the capability error form) when the request names another.
fdn::Result<fdn::json::Value> resolve_lease_holder(const LeaseCapabilityScope* capability,
                                                   const fdn::json::Value& requested);

// Appends a new active lease to `state` (which the caller holds under the lock and saves).
fdn::Result<WorkspaceLease> grant_workspace_lease(const WorkspaceContext& ctx, MountState& state,
                                                  const std::string& mount_id, const std::string& mode,
                                                  fdn::json::Value holder, std::int64_t lease_ms);

// The whole grant of the lease route: checks, isolation, state-file write.
fdn::Result<WorkspaceLease> acquire_workspace_lease(const WorkspaceContext& ctx, MountState& live,
                                                    const std::string& mount_id, fdn::json::Value holder,
                                                    const LeaseRequest& request);

// ---- Isolation ----------------------------------------------------------------------------------

fdn::Result<std::filesystem::path> create_worktree_lease(const WorkspaceContext& ctx,
                                                          const std::string& canonical_root,
                                                          const std::string& lease_id,
                                                          const std::optional<std::string>& start_revision);
// Copies `source` into `destination`, leaving out the destination itself and the service's state root.
fdn::Result<> copy_lease_tree(const WorkspaceContext& ctx, const std::filesystem::path& source,
                              const std::filesystem::path& destination);
fdn::Result<> check_lease_isolation(const GitRunner& git, const std::vector<WorkspaceMount>& mounts,
                                    const WorkspaceLease& lease);

// ---- Release and sweep --------------------------------------------------------------------------

// The release route's work. Two saved phases: mark "releasing" with the epoch raised, clean up, then
// remove the record. The lease as it was before; 404 "lease not found" when there is none.
fdn::Result<WorkspaceLease> release_lease(const WorkspaceContext& ctx, MountState& state, const std::string& lease_id);
fdn::Result<> remove_lease_worktree(const GitRunner& git, const std::vector<WorkspaceMount>& mounts,
                                    const WorkspaceLease& lease);
// Releases every stale lease and refreshes the mounts' vcs facts.
fdn::Result<MountState> sweep_expired_leases(const WorkspaceContext& ctx, MountState state);
// The same on a state held by the caller; after a failure `state` holds exactly what was saved.
fdn::Result<> sweep_stale_leases(const WorkspaceContext& ctx, MountState& state);
// Not "active", or an expiry that is unreadable or earlier than now.
bool lease_is_stale(const WorkspaceLease& lease, WorkspaceTime now);

}  // namespace rediru
