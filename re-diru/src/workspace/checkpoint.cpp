// Checkpoints of a lease: a commit in an isolated lease's folder, recorded on the lease and as a
// snapshot of its mount; and the snapshot list of a mount.
#include "foundation/crash_point.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/lease_steps.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::string_view kWorktreeOnly[] = {"worktree"};

struct CheckpointTarget {
    WorkspaceLease lease;
    fs::path folder;  // the isolated folder as stored, else the mount's own checkout
};

fdn::Result<CheckpointTarget> checkpoint_target(const MountState& live, const std::string& lease_id) {
    const WorkspaceLease* lease = find_lease(live, lease_id);
    if (!lease) return fdn::fail("lease not found", 404);
    if (lease->isolated_path) return CheckpointTarget{*lease, fs::path(*lease->isolated_path)};
    const WorkspaceMount* mount = find_mount(live, lease->mount_id);
    if (!mount) return fdn::fail("mount gone", 404);
    return CheckpointTarget{*lease, fs::path(mount->canonical_root)};
}

// The lease's latest snapshot, else the first snapshot of its base revision (of any lease or mount).
std::optional<std::string> parent_snapshot(const MountState& state, const std::string& lease_id,
                                           const std::optional<std::string>& base_revision) {
    for (auto it = state.snapshots.rbegin(); it != state.snapshots.rend(); ++it)
        if (it->lease_id == lease_id) return it->snapshot_id;
    if (base_revision)
        for (const auto& snapshot : state.snapshots)
            if (snapshot.revision == *base_revision) return snapshot.snapshot_id;
    return std::nullopt;
}

class Checkpoint {
public:
    Checkpoint(WorkspaceContext& ctx, const std::string& lease_id, const std::string& graph_checkpoint_id,
               const VerifiedCapabilityContext* capability)
        : ctx_(ctx), lease_id_(lease_id), graph_checkpoint_id_(graph_checkpoint_id), capability_(capability) {}

    fdn::http::Task<fdn::Result<CheckpointOutcome>> run() {
        auto bound = co_await bound_lease();
        if (!bound) co_return fdn::fail(std::move(bound.error()));
        auto target = co_await look_up_locked(
            ctx_.mounts, [&](const MountState& live) { return checkpoint_target(live, lease_id_); });
        if (!target) co_return fdn::fail(std::move(target.error()));
        const bool isolated = target->lease.isolated_path.has_value();
        if (isolated) {
            auto committed = co_await commit(target->folder);
            if (!committed) co_return fdn::fail(std::move(committed.error()));
        }

        auto revision = co_await rev_parse_on_pool(*ctx_.git, target->folder);
        if (!revision) co_return fdn::fail(std::move(revision.error()));
        if (!*revision)
            co_return fdn::fail("checkpoint requires a git-backed lease target (worktree lease, or git mount)", 400);
        auto dirty = co_await status_dirty_on_pool(*ctx_.git, target->folder);
        if (!dirty) co_return fdn::fail(std::move(dirty.error()));
        json::Value checkpoint = json::Value::object()
                                     .set("at", workspace_time_text(ctx_.clock->now()))
                                     .set("committed", isolated)
                                     .set("dirty", *dirty)
                                     .set("graphCheckpointId", graph_checkpoint_id_)
                                     .set("workspaceRevision", **revision);

        bound = co_await bound_lease();
        if (!bound) co_return fdn::fail(std::move(bound.error()));
        co_return co_await recorded(target->lease, **revision, std::move(checkpoint));
    }

private:
    // Check 1 of a guarded request: the path's lease is the signed, still active worktree lease.
    fdn::http::Task<fdn::Result<>> bound_lease() {
        if (!capability_) co_return fdn::Result<>{};
        auto lease = co_await verify_physical_lease(ctx_, *capability_, lease_id_, std::nullopt, kWorktreeOnly);
        if (!lease) co_return fdn::fail(std::move(lease.error()));
        co_return fdn::Result<>{};
    }

    // Checks 2 and 1 of a guarded request, right before a write.
    fdn::http::Task<fdn::Result<>> still_signed() {
        if (!capability_) co_return fdn::Result<>{};
        auto rechecked = co_await recheck_capability(ctx_, *capability_);
        if (!rechecked) co_return fdn::fail(std::move(rechecked.error()));
        co_return co_await bound_lease();
    }

    // Stages and commits everything in the isolated folder. A folder that is not itself the top of
    // a git checkout with a commit is left alone (the revision read after says so). A failed add or
    // commit is reported, never passed off as a checkpoint.
    fdn::http::Task<fdn::Result<>> commit(const fs::path& folder) {
        auto head = co_await rev_parse_on_pool(*ctx_.git, folder);
        if (!head) co_return fdn::fail(std::move(head.error()));
        if (!*head) co_return fdn::Result<>{};

        auto signed_ok = co_await still_signed();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        auto add = co_await git_on_pool(*ctx_.git, folder, "add", "-A");
        if (!add) co_return fdn::fail(std::move(add.error()));
        if (!*add || (*add)->exit_code != 0) co_return fdn::fail(git_step_failure("git add failed for lease " + lease_id_, *add));
        fdn::crash_point("workspace.checkpoint.added");

        signed_ok = co_await still_signed();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        auto commit = co_await git_on_pool(*ctx_.git, folder, "commit", "--allow-empty", "-m",
                                           "rediru checkpoint " + graph_checkpoint_id_);
        if (!commit) co_return fdn::fail(std::move(commit.error()));
        if (!*commit || (*commit)->exit_code != 0)
            co_return fdn::fail(git_step_failure("git commit failed for lease " + lease_id_, *commit));
        fdn::crash_point("workspace.checkpoint.committed");
        co_return fdn::Result<>{};
    }

    // The checkpoint on the lease (when it is still recorded) and a snapshot of the revision (when
    // none has its id yet), saved before the live state takes them.
    fdn::http::Task<fdn::Result<CheckpointOutcome>> recorded(const WorkspaceLease& looked_up,
                                                             const std::string& revision, json::Value checkpoint) {
        auto held = co_await ctx_.mounts.lock();
        MountState next = *held;
        if (WorkspaceLease* lease = find_lease(next, lease_id_)) lease->checkpoint = checkpoint;

        const std::string snapshot_id = "snap_" + std::string(utf8_prefix(revision, 12));
        if (!find_snapshot(next, snapshot_id)) {
            WorkspaceSnapshot snapshot;
            snapshot.schema = std::string(kSnapshotSchema);
            snapshot.snapshot_id = snapshot_id;
            snapshot.mount_id = looked_up.mount_id;
            snapshot.revision = revision;
            snapshot.parent_snapshot_id = parent_snapshot(next, lease_id_, looked_up.base_revision);
            snapshot.lease_id = lease_id_;
            snapshot.graph_checkpoint_id = graph_checkpoint_id_;
            snapshot.created_at = workspace_time_text(ctx_.clock->now());
            next.snapshots.push_back(std::move(snapshot));
        }

        auto saved = co_await fdn::http::try_run_blocking([&] { return save_mount_state(ctx_, next); });
        if (!saved) co_return fdn::fail(std::move(saved.error()));
        *held = std::move(next);
        co_return CheckpointOutcome{std::move(checkpoint), *find_snapshot(*held, snapshot_id)};
    }

    WorkspaceContext& ctx_;
    const std::string& lease_id_;
    const std::string& graph_checkpoint_id_;
    const VerifiedCapabilityContext* capability_;
};

}  // namespace

fdn::http::Task<fdn::Result<CheckpointOutcome>> checkpoint_lease(WorkspaceContext& ctx, const std::string& lease_id,
                                                                 const std::string& graph_checkpoint_id,
                                                                 const VerifiedCapabilityContext* capability) {
    Checkpoint checkpoint(ctx, lease_id, graph_checkpoint_id, capability);
    co_return co_await checkpoint.run();
}

std::vector<WorkspaceSnapshot> mount_snapshots(const MountState& live, std::string_view mount_id) {
    std::vector<WorkspaceSnapshot> found;
    for (const auto& snapshot : live.snapshots)
        if (snapshot.mount_id == mount_id) found.push_back(snapshot);
    return found;
}

}  // namespace rediru
