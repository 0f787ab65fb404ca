#pragma once
// The workspace authority: mounts, leases with holders, expiry and fencing epochs, isolation as git
// worktrees or folder copies, two-phase release and the expiry sweep.
//
// Every operation here that reads or changes the state is called with the one mount-state lock
// held (the handlers take it themselves). Changes are made on a copy of the whole MountState, the
// copy is saved, and only then does it replace the live state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "main/request_bodies.hpp"
#include "workspace/clock.hpp"
#include "workspace/records.hpp"

namespace rediru {

// The signed scope of a request admitted by the capability gate; present only on the capability
// twins of the routes. A lease taken under it must name exactly this scope as its holder.
struct LeaseCapabilityScope {
    std::string tenant_id;
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
};

// ---- Replies ----------------------------------------------------------------------------------

// An HTTP status and the JSON object sent as the body.
struct WorkspaceReply {
    unsigned status = 200;
    fdn::json::Value body;
};

// {"error": text, "ok": false}
WorkspaceReply workspace_error(unsigned status, std::string text);

// The live state and the one lock that guards it (the mount-state member of the service's shared
// state); held across a grant, its git work and the state-file write.
struct SharedMountState {
    std::mutex mutex;
    MountState state;
};

// ---- Mounts -----------------------------------------------------------------------------------

// "wsm_" + 64-bit FNV-1a of the text's bytes as 16 lower-case hex digits.
std::string mount_id_for_root(std::string_view canonical_root);

WorkspaceReply post_workspace_mount(SharedMountState& cell, const std::string& base_root,
                                    const MountRequest& request);
WorkspaceReply list_workspace_mounts(SharedMountState& cell, const std::string& base_root);

// ---- Leases -----------------------------------------------------------------------------------

struct LeaseRefusal {
    unsigned status;
    std::string message;
};

// Appends a new active lease to `state` (which the caller holds under the lock and saves).
std::expected<WorkspaceLease, LeaseRefusal> grant_workspace_lease(MountState& state, const std::string& mount_id,
                                                                  const std::string& mode, fdn::json::Value holder,
                                                                  std::int64_t lease_ms);

WorkspaceReply acquire_workspace_lease(SharedMountState& cell, const std::string& base_root,
                                       const std::string& mount_id, const LeaseCapabilityScope* capability,
                                       const LeaseRequest& request);

// ---- Isolation ----------------------------------------------------------------------------------

fdn::Result<std::filesystem::path> create_worktree_lease(const std::string& base_root,
                                                          const std::string& canonical_root,
                                                          const std::string& lease_id,
                                                          const std::optional<std::string>& start_revision);
fdn::Result<> copy_lease_tree(const std::filesystem::path& source, const std::filesystem::path& destination);
fdn::Result<> check_lease_isolation(const std::vector<WorkspaceMount>& mounts, const WorkspaceLease& lease);

// ---- Release and sweep --------------------------------------------------------------------------

struct LeaseNotFound {};
using ReleaseOutcome = std::variant<LeaseNotFound, WorkspaceLease>;

// Two saved phases: mark "releasing" with the epoch raised, clean up, then remove the record.
fdn::Result<ReleaseOutcome> release_lease(const std::string& base_root, MountState& state,
                                          const std::string& lease_id);
fdn::Result<> remove_lease_worktree(const std::vector<WorkspaceMount>& mounts, const WorkspaceLease& lease);
// Releases every stale lease and refreshes the mounts' vcs facts.
fdn::Result<MountState> sweep_expired_leases(const std::string& base_root, MountState state);
// The same on a state held by the caller; after a failure `state` holds exactly what was saved.
fdn::Result<> sweep_stale_leases(const std::string& base_root, MountState& state);
// Not "active", or an expiry that is unreadable or earlier than now.
bool lease_is_stale(const WorkspaceLease& lease, WorkspaceTime now);

WorkspaceReply release_workspace_lease(SharedMountState& cell, const std::string& base_root,
                                       const std::string& lease_id);

}  // namespace rediru
