// Lease grant: modes, holders, expiry, the reconciliation and writer-conflict checks, isolation.
#include <limits>
#include <system_error>

#include "foundation/crash_point.hpp"
#include "foundation/crypto.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

// One hour, used when the request names no ttlMs.
constexpr std::int64_t kDefaultLeaseMs = 3'600'000;
// A shorter request is raised to this value, not refused.
constexpr std::uint64_t kMinLeaseMs = 1000;

// A mode added here must also be added to the refusal text in grant_workspace_lease, which spells
// out the same list.
bool is_lease_mode(std::string_view mode) {
    return mode == "shared-read" || mode == "exclusive-write" || mode == "shared-write" || mode == "worktree" ||
           mode == "copy";
}

// Whether an existing lease of mode `other` refuses a new lease of mode `wanted` on the same root.
bool writer_conflict(std::string_view wanted, std::string_view other) {
    // An exclusive writer tolerates no other writer, while a shared writer is refused only by an
    // exclusive one, so several "shared-write" leases can hold one root together. Readers and the
    // isolated modes neither cause nor meet a conflict.
    if (wanted == "exclusive-write") return other == "exclusive-write" || other == "shared-write";
    if (wanted == "shared-write") return other == "exclusive-write";
    return false;
}

// Only feeds the text of the conflict message, so a holder without a product string gives "?"
// instead of an error.
std::string holder_product(const json::Value& holder) {
    if (const json::Value* p = holder.find("product"); p && p->is_string()) return p->as_string();
    return "?";
}

// The result is compared as a whole with the requested holder, so adding, dropping or renaming a
// member here changes which requests are accepted.
json::Value scope_holder(const capability::SignedScope& scope) {
    json::Value h = json::Value::object();
    h.set("product", "rovoze");
    h.set("tenantId", scope.tenant_id);
    h.set("projectId", scope.project_id);
    h.set("taskId", scope.task_id);
    h.set("workspaceId", scope.workspace_id);
    return h;
}

}  // namespace

// With a capability, the request must equal the holder built from the signed scope, and a null
// request is refused like any other mismatch. Without one, the holder is whatever the caller says,
// and null becomes the product "unknown".
fdn::Result<json::Value> resolve_lease_holder(const VerifiedCapabilityContext* capability,
                                               const json::Value& requested) {
    if (capability) {
        json::Value holder = scope_holder(capability->scope);
        if (requested != holder)
            return fdn::fail("Rovoze lease holder must exactly match signed capability scope", 403,
                             std::string(kCapabilityLeaseHolderMismatch));
        return holder;
    }
    if (requested.is_null()) return json::Value::object().set("product", "unknown");
    return requested;
}

// Adds the lease to the given state in memory only; saving it and making its private folder are
// left to the caller. The push comes after the last check, so a refused grant leaves the state as
// it was.
fdn::Result<WorkspaceLease> grant_workspace_lease(const WorkspaceContext& ctx, MountState& state,
                                                  const std::string& mount_id, const std::string& mode,
                                                  json::Value holder, std::int64_t lease_ms) {
    if (!is_lease_mode(mode))
        return fdn::fail(R"(mode must be one of ["shared-read", "exclusive-write", "shared-write", "worktree", "copy"])",
                         400);
    const WorkspaceMount* mount = find_mount(state, mount_id);
    if (!mount) return fdn::fail("unknown mountId " + mount_id + " (WORKSPACE_ROOT_NOT_FOUND)", 404);

    const WorkspaceTime now = ctx.clock->now();
    // Looks at every lease in the state, not just those of this mount: one stale lease blocks all
    // new grants, of any mode, until it is released.
    for (const auto& lease : state.leases) {
        if (lease_is_stale(lease, now))
            return fdn::fail("WORKSPACE_LEASE_RECONCILIATION_REQUIRED: stale physical authority must be released "
                             "before granting another lease",
                             503);
    }

    if (mode == "shared-write" || mode == "exclusive-write") {
        for (const auto& lease : state.leases) {
            if (!writer_conflict(mode, lease.mode)) continue;
            const WorkspaceMount* other = find_mount(state, lease.mount_id);
            // Roots are compared, not mount ids, because two mounts may point at the same folder.
            // A lease whose mount is no longer in the state cannot be matched to a root and is
            // passed over.
            if (!other || other->canonical_root != mount->canonical_root) continue;
            return fdn::fail("WORKSPACE_WRITER_CONFLICT: canonicalRoot already has " + lease.mode + " writer " +
                                 lease.lease_id + " (holder: " + holder_product(lease.holder) + ")",
                             409);
        }
    }

    auto expires = workspace_time_after(now, lease_ms);
    if (!expires) return fdn::fail("ttlMs is too large", 400);

    WorkspaceLease lease;
    lease.schema = std::string(kLeaseSchema);
    lease.lease_id = "lease_" + fdn::uuid_v4_simple();
    lease.mount_id = mount_id;
    lease.state = std::string(kLeaseActive);
    lease.fencing_epoch = 1;
    lease.mode = mode;
    lease.holder = std::move(holder);
    lease.expires_at = std::move(*expires);
    // The state keeps its own copy, separate from the one returned, so later changes must be
    // written to both; record_lease_isolation does that for the isolated path and the base
    // revision.
    state.leases.push_back(lease);
    return lease;
}

// Grants, isolates, checks, saves, and only then publishes. Each failure returns before the last
// step, so the caller's state either gains a complete, saved lease or stays unchanged.
fdn::Result<WorkspaceLease> acquire_workspace_lease(const WorkspaceContext& ctx, MountState& live,
                                                    const std::string& mount_id, json::Value holder,
                                                    const LeaseRequest& request) {
    // Everything below changes this copy, so an early return needs no undo of the state in memory.
    MountState work = live;

    std::int64_t lease_ms = kDefaultLeaseMs;
    if (request.ttlMs) {
        // A ttlMs of 500 becomes 1000, and 5000 stays 5000. The range check must precede the cast
        // to signed, where a value of 2^63 or more would turn negative.
        const std::uint64_t ttl = std::max(*request.ttlMs, kMinLeaseMs);
        if (ttl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fdn::fail("ttlMs is too large", 400);
        lease_ms = static_cast<std::int64_t>(ttl);
    }

    WorkspaceLease lease = TRY(grant_workspace_lease(ctx, work, mount_id, request.mode, std::move(holder), lease_ms));

    std::optional<std::string> start_revision;
    if (request.fromRevision) {
        // An explicit revision wins: when both fields are given, the snapshot is not looked up at
        // all, so an unknown snapshot id goes unnoticed.
        start_revision = request.fromRevision;
    } else if (request.fromSnapshotId) {
        const WorkspaceSnapshot* snap = find_snapshot(work, *request.fromSnapshotId);
        if (!snap) return fdn::fail("snapshot " + *request.fromSnapshotId + " not found", 404);
        // A snapshot's revision belongs to the repository of its own mount and need not exist in
        // another one.
        if (snap->mount_id != mount_id)
            return fdn::fail("snapshot " + *request.fromSnapshotId + " belongs to a different mount", 400);
        start_revision = snap->revision;
    }
    // Only a worktree can be started at a chosen revision; a copy takes the folder as it is now,
    // and the other modes work in the shared root.
    if (start_revision && lease.mode != "worktree")
        return fdn::fail("fromRevision/fromSnapshotId requires mode=worktree", 400);
    // git would read a revision that begins with "-" as an option.
    if (start_revision && start_revision->starts_with("-"))
        return fdn::fail("fromRevision/fromSnapshotId must not begin with \"-\"", 400);

    if (lease.mode == "worktree" || lease.mode == "copy") {
        const WorkspaceMount& mount = *find_mount(work, mount_id);
        fs::path isolated;
        if (lease.mode == "worktree") {
            // Reads the kind stored with the mount, so a root without git is refused before git
            // runs. create_worktree_lease then probes the folder afresh, because the stored value
            // may be out of date.
            const json::Value* kind = mount.vcs.find("kind");
            if (!kind || !kind->is_string() || kind->as_string() != "git")
                return fdn::fail("WORKSPACE_MODE_UNSUPPORTED: worktree requires a git root (use copy)", 400);
            isolated = TRY(create_worktree_lease(ctx, mount.canonical_root, lease.lease_id, start_revision));
            fdn::crash_point("workspace.lease.worktree-added");
        } else {
            isolated = TRY(worktree_path(ctx, lease.lease_id));
            std::error_code ec;
            // The copy accepts an existing destination and overwrites files in it, so without this
            // check old content would be mixed into the new lease.
            if (fs::exists(isolated, ec)) return fdn::fail("copy destination already exists: " + path_text(isolated));
            TRY(copy_lease_tree(ctx, fs::path(mount.canonical_root), isolated));
        }
        TRY(record_lease_isolation(*ctx.git, work, lease, isolated, start_revision));
    }

    // Answers at once for the modes without a private folder. For the other two it confirms that
    // the folder exists and is not the mounted root itself, and for a worktree that git sees it as
    // a top level.
    if (auto checked = check_lease_isolation(*ctx.git, work.mounts, lease); !checked) {
        (void)remove_lease_worktree(*ctx.git, work.mounts, lease);
        return fdn::fail(std::move(checked.error()));
    }
    // Saving precedes the update of live, so a failed write cannot leave a lease in memory that is
    // absent from the state file.
    if (auto saved = save_mount_state(ctx, work); !saved) {
        (void)remove_lease_worktree(*ctx.git, work.mounts, lease);
        return fdn::fail(std::move(saved.error()));
    }
    live = std::move(work);
    return lease;
}

}  // namespace rediru
