#pragma once
// The workspace authority: mounts, leases with holders, expiry and fencing epochs, isolation as git
// worktrees or folder copies, two-phase release and the expiry sweep; checkpoints and snapshots,
// merges into an integration branch, diffs and rollbacks of leases.
//
// Every operation that takes the live state as `live` (or `state`) runs with the mount-state lock
// held by its caller (a route, through SharedMountState::run_locked; start-up, before any request)
// and blocks (git, files): run it on the blocking pool. The coroutines (Task) take the lock
// themselves, only as long as they need it, and hand their blocking work to the pool. All give
// records or errors, an error carrying the status its route answers with. Changes are made on a copy
// of the whole MountState, the copy is saved, and only then does it replace the live state.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/json.hpp"
#include "service_core/request_records.hpp"
#include "workspace/context.hpp"
#include "workspace/records.hpp"
#include "workspace/time_texts.hpp"

namespace rediru {

using capability::VerifiedCapabilityContext;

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
// under a signed capability exactly its scope ({"product":"rovoze"} with the signed tenant, project,
// task and workspace ids), refused with 403 CAPABILITY_LEASE_HOLDER_MISMATCH (answered in the
// capability error form) when the request names another.
fdn::Result<fdn::json::Value> resolve_lease_holder(const VerifiedCapabilityContext* capability,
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
// A failure for want of descriptors, memory or disk is the service's shortage (503), and the copy
// made so far is removed again; any other failure leaves it.
fdn::Result<> copy_lease_tree(const WorkspaceContext& ctx, const std::filesystem::path& source,
                              const std::filesystem::path& destination);
// Records the private folder on `lease` and on its record in `work`: `isolatedPath`, and
// `baseRevision` (`start_revision`, else the folder's HEAD when it is a git top level). Fails only
// when git could not be asked for want of descriptors or memory (503): the revision is kept with the
// lease, and a missing one would say the folder has none. The private folder is then removed again.
fdn::Result<> record_lease_isolation(const GitRunner& git, MountState& work, WorkspaceLease& lease,
                                     const std::filesystem::path& isolated,
                                     const std::optional<std::string>& start_revision);
fdn::Result<> check_lease_isolation(const GitRunner& git, const std::vector<WorkspaceMount>& mounts,
                                    const WorkspaceLease& lease);

// ---- Physical-lease authority checks -------------------------------------------------------------
//
// A request admitted by the capability gate binds the leases it reads or changes to what was signed.
// The checks take the mount-state lock themselves (never call them with it held) and answer copies
// taken under it; a refusal is a capability error (status, a "CAPABILITY_" code, message) that the
// route answers unchanged in the capability error form. Requests without a context skip them.

// The holder is {"product":"rovoze", ...} with the signed tenant, project, task and workspace ids;
// other members are not looked at.
bool lease_holder_matches_scope(const WorkspaceLease& lease, const VerifiedCapabilityContext& capability);

// The operation's lease is the signed one, still recorded, active, unexpired, on the signed epoch,
// on `mount_id` when one is given, of one of `modes`, held by the signed scope.
fdn::http::Task<fdn::Result<WorkspaceLease>> verify_physical_lease(WorkspaceContext& ctx,
                                                                   const VerifiedCapabilityContext& capability,
                                                                   const std::string& lease_id,
                                                                   const std::optional<std::string>& mount_id,
                                                                   std::span<const std::string_view> modes);

// The merge's lease ids are exactly the signed lease set (which lists them once each in text order),
// and every signed lease is an active, unexpired worktree lease on `mount_id` at its signed epoch,
// held by the signed scope. The leases in signed order.
fdn::http::Task<fdn::Result<std::vector<WorkspaceLease>>> verify_merge_lease_set(
    WorkspaceContext& ctx, const VerifiedCapabilityContext& capability, const std::vector<std::string>& lease_ids,
    const std::string& mount_id);

// The capability re-check of the context's seam, made right before each write; without the lock.
fdn::http::Task<fdn::Result<>> recheck_capability(const WorkspaceContext& ctx,
                                                  const VerifiedCapabilityContext& capability);

// ---- Merge, checkpoints, diff, rollback -----------------------------------------------------------
//
// Each takes the mount-state lock only to look its records up (the checkpoint a second time to
// record its result) and runs git without it, on the blocking pool. `capability` is the context of a
// guarded request, null on the main routes: with it the leases are bound to the signed authority
// and the capability is re-checked before every write. A signed revision or base is never read by
// git as an option: one that begins with "-" is refused before git runs.

inline constexpr std::string_view kMergeNote =
    "the user checkout was not modified; adopt the integration branch explicitly (e.g. git merge --ff-only) "
    "after review";

struct MergeConflict {
    std::string lease_id;
    std::string branch;
    std::vector<std::string> files;  // what git reports as unmerged
};

struct MergeOutcome {
    std::string integration_branch;
    std::string integration_worktree;
    std::vector<std::string> merged;  // in merge order
    std::optional<MergeConflict> conflict;
    std::optional<std::string> revision;  // the integration checkout's HEAD after the last merge
};

// Commits what is uncommitted in each lease's checkout, creates a fresh integration checkout on a
// new branch "rediru/merge_<UTC time>" and merges the leases' branches into it in request order,
// stopping at the first conflict. The mount's own folder is never touched.
fdn::http::Task<fdn::Result<MergeOutcome>> merge_worktree_leases(WorkspaceContext& ctx, const std::string& mount_id,
                                                                 const std::vector<std::string>& lease_ids,
                                                                 const VerifiedCapabilityContext* capability);

struct CheckpointOutcome {
    fdn::json::Value checkpoint;  // the lease's new `checkpoint` object
    WorkspaceSnapshot snapshot;   // the snapshot recorded for its revision (new, or already there)
};

// Commits everything in an isolated lease's folder, or only reads the revision of the mount's own
// checkout for any other lease, and records the result on the lease and as a snapshot of the mount.
fdn::http::Task<fdn::Result<CheckpointOutcome>> checkpoint_lease(WorkspaceContext& ctx, const std::string& lease_id,
                                                                 const std::string& graph_checkpoint_id,
                                                                 const VerifiedCapabilityContext* capability);

// The recorded snapshots of a mount id, in recorded order (none for an id that names no mount).
std::vector<WorkspaceSnapshot> mount_snapshots(const MountState& live, std::string_view mount_id);

inline constexpr std::size_t kPatchLimit = 1'048'576;

struct LeaseDiff {
    std::string base;
    std::vector<fdn::json::Value> files;  // {"path","status"} per name-status line
    std::optional<std::string> patch;     // only when asked for: the first kPatchLimit characters
    bool patch_truncated = false;         // the whole patch was longer than kPatchLimit bytes
};

// What changed in the lease's folder since `base` (the lease's baseRevision when not given).
fdn::http::Task<fdn::Result<LeaseDiff>> diff_lease(WorkspaceContext& ctx, const std::string& lease_id,
                                                   const std::optional<std::string>& base, bool with_patch,
                                                   const VerifiedCapabilityContext* capability);

// Resets an isolated lease's folder hard to `to_revision` (or the revision of its last checkpoint)
// and removes the untracked files that git does not ignore. The revision it was reset to.
fdn::http::Task<fdn::Result<std::string>> rollback_lease(WorkspaceContext& ctx, const std::string& lease_id,
                                                         const std::optional<std::string>& to_revision,
                                                         const VerifiedCapabilityContext* capability);

// ---- Release and sweep --------------------------------------------------------------------------

// The release route's work. Two saved phases: mark "releasing" with the epoch raised, clean up, then
// remove the record. The lease as it was before; 404 "lease not found" when there is none.
fdn::Result<WorkspaceLease> release_lease(const WorkspaceContext& ctx, MountState& state, const std::string& lease_id);
// Removes a worktree lease's checkout. When the mount folder is gone the checkout is left and the
// service log says so: at once, or, with `unsaid`, the line is put there for the caller to write once
// the release it names is recorded.
fdn::Result<> remove_lease_worktree(const GitRunner& git, const std::vector<WorkspaceMount>& mounts,
                                    const WorkspaceLease& lease, std::string* unsaid = nullptr);
// Releases every stale lease and refreshes the mounts' vcs facts.
fdn::Result<MountState> sweep_expired_leases(const WorkspaceContext& ctx, MountState state);
// The same on a state held by the caller; after a failure `state` holds exactly what was saved.
fdn::Result<> sweep_stale_leases(const WorkspaceContext& ctx, MountState& state);
// Not "active", or an expiry that is unreadable or earlier than now.
bool lease_is_stale(const WorkspaceLease& lease, WorkspaceTime now);

}  // namespace rediru
