// Lease grant: modes, holders, expiry, the reconciliation and writer-conflict checks, isolation.
#include <limits>
#include <system_error>

#include "foundation/crypto.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::int64_t kDefaultLeaseMs = 3'600'000;
constexpr std::uint64_t kMinLeaseMs = 1000;

bool is_lease_mode(std::string_view mode) {
    return mode == "shared-read" || mode == "exclusive-write" || mode == "shared-write" || mode == "worktree" ||
           mode == "copy";
}

// Whether an existing lease of mode `other` refuses a new lease of mode `wanted` on the same root.
bool writer_conflict(std::string_view wanted, std::string_view other) {
    if (wanted == "exclusive-write") return other == "exclusive-write" || other == "shared-write";
    if (wanted == "shared-write") return other == "exclusive-write";
    return false;
}

std::string holder_product(const json::Value& holder) {
    if (const json::Value* p = holder.find("product"); p && p->is_string()) return p->as_string();
    return "?";
}

json::Value scope_holder(const LeaseCapabilityScope& scope) {
    json::Value h = json::Value::object();
    h.set("product", "rovoze");
    h.set("tenantId", scope.tenant_id);
    h.set("projectId", scope.project_id);
    h.set("taskId", scope.task_id);
    h.set("workspaceId", scope.workspace_id);
    return h;
}

WorkspaceReply capability_holder_mismatch() {
    json::Value error = json::Value::object();
    error.set("code", "CAPABILITY_LEASE_HOLDER_MISMATCH");
    error.set("message", "Rovoze lease holder must exactly match signed capability scope");
    json::Value body = json::Value::object();
    body.set("error", std::move(error));
    body.set("ok", false);
    return {403, std::move(body)};
}

}  // namespace

std::expected<WorkspaceLease, LeaseRefusal> grant_workspace_lease(MountState& state, const std::string& mount_id,
                                                                  const std::string& mode, json::Value holder,
                                                                  std::int64_t lease_ms) {
    if (!is_lease_mode(mode))
        return std::unexpected(LeaseRefusal{
            400, R"(mode must be one of ["shared-read", "exclusive-write", "shared-write", "worktree", "copy"])"});
    const WorkspaceMount* mount = find_mount(state, mount_id);
    if (!mount)
        return std::unexpected(LeaseRefusal{404, "unknown mountId " + mount_id + " (WORKSPACE_ROOT_NOT_FOUND)"});

    const WorkspaceTime now = workspace_now();
    for (const auto& lease : state.leases) {
        if (lease_is_stale(lease, now))
            return std::unexpected(LeaseRefusal{503,
                                                "WORKSPACE_LEASE_RECONCILIATION_REQUIRED: stale physical authority "
                                                "must be released before granting another lease"});
    }

    if (mode == "shared-write" || mode == "exclusive-write") {
        for (const auto& lease : state.leases) {
            if (!writer_conflict(mode, lease.mode)) continue;
            const WorkspaceMount* other = find_mount(state, lease.mount_id);
            if (!other || other->canonical_root != mount->canonical_root) continue;
            return std::unexpected(LeaseRefusal{409, "WORKSPACE_WRITER_CONFLICT: canonicalRoot already has " +
                                                         lease.mode + " writer " + lease.lease_id +
                                                         " (holder: " + holder_product(lease.holder) + ")"});
        }
    }

    auto expires = workspace_time_after(now, lease_ms);
    if (!expires)
        return std::unexpected(LeaseRefusal{400, "ttlMs is too large"});

    WorkspaceLease lease;
    lease.schema = std::string(kLeaseSchema);
    lease.lease_id = "lease_" + fdn::uuid_v4_simple();
    lease.mount_id = mount_id;
    lease.state = std::string(kLeaseActive);
    lease.fencing_epoch = 1;
    lease.mode = mode;
    lease.holder = std::move(holder);
    lease.expires_at = std::move(*expires);
    state.leases.push_back(lease);
    return lease;
}

WorkspaceReply acquire_workspace_lease(SharedMountState& cell, const std::string& base_root,
                                       const std::string& mount_id, const LeaseCapabilityScope* capability,
                                       const LeaseRequest& request) {
    std::lock_guard guard(cell.mutex);
    MountState work = cell.state;

    json::Value holder;
    if (capability) {
        holder = scope_holder(*capability);
        if (request.holder != holder) return capability_holder_mismatch();
    } else {
        holder = request.holder;
        if (holder.is_null()) holder = json::Value::object().set("product", "unknown");
    }

    std::int64_t lease_ms = kDefaultLeaseMs;
    if (request.ttlMs) {
        const std::uint64_t ttl = std::max(*request.ttlMs, kMinLeaseMs);
        if (ttl > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return workspace_error(400, "ttlMs is too large");
        lease_ms = static_cast<std::int64_t>(ttl);
    }

    auto granted = grant_workspace_lease(work, mount_id, request.mode, std::move(holder), lease_ms);
    if (!granted) return workspace_error(granted.error().status, std::move(granted.error().message));
    WorkspaceLease lease = std::move(*granted);

    std::optional<std::string> start_revision;
    if (request.fromRevision) {
        start_revision = request.fromRevision;
    } else if (request.fromSnapshotId) {
        const WorkspaceSnapshot* snap = find_snapshot(work, *request.fromSnapshotId);
        if (!snap) return workspace_error(404, "snapshot " + *request.fromSnapshotId + " not found");
        if (snap->mount_id != mount_id)
            return workspace_error(400, "snapshot " + *request.fromSnapshotId + " belongs to a different mount");
        start_revision = snap->revision;
    }
    if (start_revision && lease.mode != "worktree")
        return workspace_error(400, "fromRevision/fromSnapshotId requires mode=worktree");
    // git would read a revision that begins with "-" as an option.
    if (start_revision && start_revision->starts_with("-"))
        return workspace_error(400, "fromRevision/fromSnapshotId must not begin with \"-\"");

    if (lease.mode == "worktree" || lease.mode == "copy") {
        const WorkspaceMount& mount = *find_mount(work, mount_id);
        fs::path isolated;
        if (lease.mode == "worktree") {
            const json::Value* kind = mount.vcs.find("kind");
            if (!kind || !kind->is_string() || kind->as_string() != "git")
                return workspace_error(400, "WORKSPACE_MODE_UNSUPPORTED: worktree requires a git root (use copy)");
            auto made = create_worktree_lease(base_root, mount.canonical_root, lease.lease_id, start_revision);
            if (!made) return workspace_error(500, made.error().text);
            isolated = std::move(*made);
        } else {
            isolated = worktree_path(base_root, lease.lease_id);
            std::error_code ec;
            if (fs::exists(isolated, ec))
                return workspace_error(500, "copy destination already exists: " + path_text(isolated));
            if (auto copied = copy_lease_tree(fs::path(mount.canonical_root), isolated); !copied)
                return workspace_error(500, copied.error().text);
        }
        lease.isolated_path = path_text(isolated);
        lease.base_revision = start_revision ? start_revision : git_rev_parse(isolated);
        WorkspaceLease* recorded = find_lease(work, lease.lease_id);
        recorded->isolated_path = lease.isolated_path;
        recorded->base_revision = lease.base_revision;
    }

    if (auto checked = check_lease_isolation(work.mounts, lease); !checked) {
        (void)remove_lease_worktree(work.mounts, lease);
        return workspace_error(500, checked.error().text);
    }
    if (auto saved = save_mount_state(base_root, work); !saved) {
        (void)remove_lease_worktree(work.mounts, lease);
        return workspace_error(500, saved.error().text);
    }
    cell.state = std::move(work);

    json::Value body = json::Value::object();
    body.set("lease", encode_workspace_lease(lease));
    body.set("ok", true);
    return {200, std::move(body)};
}

}  // namespace rediru
