// Two-phase lease release and the sweep of stale leases.
#include <cstdio>
#include <system_error>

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

fdn::Result<> remove_lease_worktree(const std::vector<WorkspaceMount>& mounts, const WorkspaceLease& lease) {
    if (lease.mode != "worktree") return {};
    const WorkspaceMount* mount = nullptr;
    for (const auto& m : mounts)
        if (m.mount_id == lease.mount_id) { mount = &m; break; }
    if (!mount || !lease.isolated_path) return {};

    // git cannot run in a folder that is gone, and a lease that can never be cleaned up would block
    // every grant and every start-up for good: the release goes on and the service log records it.
    std::error_code ec;
    if (!fs::is_directory(fs::path(mount->canonical_root), ec)) {
        std::fprintf(stderr,
                     "re-diru: released workspace lease %s without removing its worktree %s: mount folder %s "
                     "is missing\n",
                     lease.lease_id.c_str(), lease.isolated_path->c_str(), mount->canonical_root.c_str());
        return {};
    }

    GitOutput out = run_git_plain(fs::path(mount->canonical_root),
                                  {"worktree", "remove", "--force", *lease.isolated_path});
    if (auto* start = std::get_if<GitStartFailure>(&out))
        return fdn::fail("WORKSPACE_RELEASE_CLEANUP_FAILED: " + start->text);
    if (std::get<GitFinished>(out).exit_code != 0)
        return fdn::fail("WORKSPACE_RELEASE_CLEANUP_FAILED: " + io_error_text(git_stderr_text(out)));
    return {};
}

fdn::Result<ReleaseOutcome> release_lease(const std::string& base_root, MountState& state,
                                          const std::string& lease_id) {
    const WorkspaceLease* found = find_lease(state, lease_id);
    if (!found) return ReleaseOutcome{LeaseNotFound{}};
    const WorkspaceLease before = *found;

    if (before.state != kLeaseReleasing) {
        MountState next = state;
        WorkspaceLease* lease = find_lease(next, lease_id);
        lease->state = std::string(kLeaseReleasing);
        if (lease->fencing_epoch != kMaxFencingEpoch) ++lease->fencing_epoch;
        TRY(save_mount_state(base_root, next));
        state = std::move(next);
    }

    TRY(remove_lease_worktree(state.mounts, before));

    MountState next = state;
    std::erase_if(next.leases, [&](const WorkspaceLease& l) { return l.lease_id == lease_id; });
    TRY(save_mount_state(base_root, next));
    state = std::move(next);
    return ReleaseOutcome{before};
}

fdn::Result<> sweep_stale_leases(const std::string& base_root, MountState& state) {
    const WorkspaceTime now = workspace_now();
    std::vector<std::string> stale;
    for (const auto& lease : state.leases)
        if (lease_is_stale(lease, now)) stale.push_back(lease.lease_id);
    for (const auto& id : stale) TRY(release_lease(base_root, state, id));

    MountState next = state;
    bool changed = false;
    for (auto& mount : next.mounts) {
        json::Value vcs = detect_vcs(fs::path(mount.canonical_root));
        if (vcs != mount.vcs) {
            mount.vcs = std::move(vcs);
            changed = true;
        }
    }
    if (changed) {
        TRY(save_mount_state(base_root, next));
        state = std::move(next);
    }
    return {};
}

fdn::Result<MountState> sweep_expired_leases(const std::string& base_root, MountState state) {
    TRY(sweep_stale_leases(base_root, state));
    return state;
}

WorkspaceReply release_workspace_lease(SharedMountState& cell, const std::string& base_root,
                                       const std::string& lease_id) {
    std::lock_guard guard(cell.mutex);
    auto outcome = release_lease(base_root, cell.state, lease_id);
    if (!outcome) return workspace_error(500, outcome.error().text);
    if (std::holds_alternative<LeaseNotFound>(*outcome)) return workspace_error(404, "lease not found");
    json::Value body = json::Value::object();
    body.set("ok", true);
    body.set("released", std::get<WorkspaceLease>(*outcome).lease_id);
    return {200, std::move(body)};
}

}  // namespace rediru
