/*
 * Takes a workspace lease for a run and gives it back. Taking works on a copy of the mount state
 * in a fixed order: grant, isolate when the mode is "worktree", check, save, and only then replace
 * the live state. Releasing works on the live state directly.
 */
#include "runs/run_lease.hpp"

#include <limits>

#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace json = fdn::json;

fdn::Result<RunLease> take_run_lease(const WorkspaceContext& ctx, MountState& live, const std::string& mount_id,
                                     const std::string& mode, const std::string& run_id, std::uint64_t ttl_ms) {
    MountState work = live;
    json::Value holder = json::Value::object()
                             .set("schema", "lw.engine.workspace-lease-holder.v1")
                             .set("kind", "zuzod-run")
                             .set("product", "re-diru")
                             .set("runId", run_id);
    // Caps the lifetime at the largest signed value; without this, the largest unsigned one would
    // become -1 in the cast.
    const auto lease_ms = static_cast<std::int64_t>(
        std::min<std::uint64_t>(ttl_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    WorkspaceLease lease = TRY(grant_workspace_lease(ctx, work, mount_id, mode, std::move(holder), lease_ms));

    // The grant must have found `mount_id` for this dereference to hold. `mount` refers into
    // `work`, so it must not be used once `work` is moved from.
    const WorkspaceMount& mount = *find_mount(work, mount_id);
    std::string workspace = mount.canonical_root;
    if (mode == "worktree") {
        const json::Value* kind = mount.vcs.find("kind");
        if (!kind || !kind->is_string() || kind->as_string() != "git")
            return fdn::fail("WORKSPACE_MODE_UNSUPPORTED: worktree run requires a git mount", 400);
        // A failure of the service's own (descriptors, memory, disk) keeps its 503, as on the lease
        // route; every other one is the run's 500.
        auto isolated = create_worktree_lease(ctx, mount.canonical_root, lease.lease_id, std::nullopt);
        if (!isolated) return fdn::fail(unless_shortage(std::move(isolated.error()), 500));
        TRY(record_lease_isolation(*ctx.git, work, lease, *isolated, std::nullopt));
        workspace = isolated->native();
    }

    // This check runs for both modes. The outcome of the removal is dropped so that the caller
    // gets the error that caused it.
    if (auto checked = check_lease_isolation(*ctx.git, work.mounts, lease); !checked) {
        (void)remove_lease_worktree(*ctx.git, work.mounts, lease);
        return fdn::fail(unless_shortage(std::move(checked.error()), 500));
    }
    // Saving comes before the change of the live state, so a failed save leaves memory without a
    // lease the file does not have.
    if (auto saved = save_mount_state(ctx, work); !saved) {
        (void)remove_lease_worktree(*ctx.git, work.mounts, lease);
        return fdn::fail(unless_shortage(std::move(saved.error()), 500));
    }
    live = std::move(work);
    return RunLease{std::move(lease), std::move(workspace)};
}

fdn::Result<> release_run_lease(const WorkspaceContext& ctx, MountState& live, const std::string& lease_id) {
    if (!find_lease(live, lease_id)) return {};
    // The released record is not needed; only success or failure is passed on.
    TRY(release_lease(ctx, live, lease_id));
    return {};
}

}  // namespace rediru
