// Two-phase lease release and the sweep of stale leases.
#include <cstdio>
#include <system_error>

#include "foundation/fs.hpp"
#include "workspace/git.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

bool lease_is_stale(const WorkspaceLease& lease, WorkspaceTime now) {
    if (lease.state != kLeaseActive) return true;
    auto expires = parse_workspace_time(lease.expires_at);
    return !expires || *expires < now;
}

fdn::Result<> remove_lease_worktree(const GitRunner& git, const std::vector<WorkspaceMount>& mounts,
                                    const WorkspaceLease& lease, std::string* unsaid) {
    if (lease.mode != "worktree") return {};
    const WorkspaceMount* mount = nullptr;
    for (const auto& m : mounts)
        if (m.mount_id == lease.mount_id) { mount = &m; break; }
    if (!mount || !lease.isolated_path) return {};

    // git cannot run in a folder that is gone, and a lease that can never be cleaned up would block
    // every grant and every start-up for good: the release goes on and the service log records it.
    std::error_code ec;
    if (!fs::is_directory(fs::path(mount->canonical_root), ec)) {
        std::string line = "re-diru: released workspace lease " + lease.lease_id + " without removing its worktree " +
                           *lease.isolated_path + ": mount folder " + mount->canonical_root + " is missing\n";
        if (unsaid) *unsaid = std::move(line);
        else std::fputs(line.c_str(), stderr);
        return {};
    }

    GitOutput out =
        run_git(git, fs::path(mount->canonical_root), {"worktree", "remove", "--force", *lease.isolated_path});
    if (!out) return fdn::fail(fdn::Error::context("WORKSPACE_RELEASE_CLEANUP_FAILED", std::move(out.error())));
    if (out->exit_code != 0)
        return fdn::fail("WORKSPACE_RELEASE_CLEANUP_FAILED: " + io_error_text(git_stderr_text(out)));
    return {};
}

fdn::Result<WorkspaceLease> release_lease(const WorkspaceContext& ctx, MountState& state, const std::string& lease_id) {
    const WorkspaceLease* found = find_lease(state, lease_id);
    if (!found) return fdn::fail("lease not found", 404);
    const WorkspaceLease before = *found;

    if (before.state != kLeaseReleasing) {
        MountState next = state;
        WorkspaceLease* lease = find_lease(next, lease_id);
        lease->state = std::string(kLeaseReleasing);
        if (lease->fencing_epoch != kMaxFencingEpoch) ++lease->fencing_epoch;
        TRY(save_mount_state(ctx, next));
        state = std::move(next);
    }

    // The log says the lease is released only once its record is gone from the saved state.
    std::string unsaid;
    TRY(remove_lease_worktree(*ctx.git, state.mounts, before, &unsaid));

    MountState next = state;
    std::erase_if(next.leases, [&](const WorkspaceLease& l) { return l.lease_id == lease_id; });
    TRY(save_mount_state(ctx, next));
    state = std::move(next);
    if (!unsaid.empty()) std::fputs(unsaid.c_str(), stderr);
    return before;
}

fdn::Result<> sweep_stale_leases(const WorkspaceContext& ctx, MountState& state) {
    const WorkspaceTime now = ctx.clock->now();
    std::vector<std::string> stale;
    for (const auto& lease : state.leases)
        if (lease_is_stale(lease, now)) stale.push_back(lease.lease_id);
    for (const auto& id : stale) TRY(release_lease(ctx, state, id));

    MountState next = state;
    bool changed = false;
    for (auto& mount : next.mounts) {
        // A probe that ran short of descriptors or memory says nothing of the folder: the mount keeps
        // what it has (the sweep runs at start-up too, which a passing shortage must not stop).
        auto detected = detect_vcs(*ctx.git, fs::path(mount.canonical_root));
        if (!detected) continue;
        json::Value vcs = std::move(*detected);
        if (vcs != mount.vcs) {
            mount.vcs = std::move(vcs);
            changed = true;
        }
    }
    if (changed) {
        TRY(save_mount_state(ctx, next));
        state = std::move(next);
    }
    return {};
}

fdn::Result<MountState> sweep_expired_leases(const WorkspaceContext& ctx, MountState state) {
    TRY(sweep_stale_leases(ctx, state));
    return state;
}

fdn::Result<> load_workspace_authority(WorkspaceContext& ctx) {
    auto held = ctx.mounts.try_lock();
    if (!held) return fdn::fail("the workspace state is in use before start-up ended");
    MountState& live = **held;
    live = TRY(sweep_expired_leases(ctx, TRY(load_mount_state(ctx))));
    // The state was read (or is absent): temporaries of writers killed before their rename are only
    // clutter now. Their names carry the writer's process id, so one whose writer runs stays. A state
    // that could not be read returned above and keeps them beside it.
    (void)fdn::remove_stale_temp_files(TRY(mount_state_path(ctx)).native());
    return {};
}

}  // namespace rediru
