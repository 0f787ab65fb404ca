// The diff of a lease's folder against a base revision: git's name-status list and, on request, the
// patch, capped in characters.
#include "service_core/support_readers.hpp"
#include "workspace/lease_steps.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

// Lease modes handed to the capability check in diff_lease; the two modes that write to the shared
// root, "exclusive-write" and "shared-write", are absent. A call without a capability does not
// consult this list.
constexpr std::string_view kDiffModes[] = {"shared-read", "worktree", "copy"};

// Owns copies of what the lookup found, so it stays usable after the mount-state lock is released
// and the lease changes or goes away.
struct DiffTarget {
    fs::path folder;
    // Empty when neither the caller nor the lease names a revision; diff_lease turns that into a
    // 400 before running git.
    std::optional<std::string> base;
};

// Runs under the mount-state lock through look_up_locked, so it must stay a plain lookup without
// git or other blocking work. A given base wins over the lease's own base_revision. The folder is
// the lease's private one when it has one, otherwise the root of its mount.
fdn::Result<DiffTarget> diff_target(const MountState& live, const std::string& lease_id,
                                    const std::optional<std::string>& base) {
    const WorkspaceLease* lease = find_lease(live, lease_id);
    if (!lease) return fdn::fail("lease not found", 404);
    DiffTarget target{{}, base ? base : lease->base_revision};
    if (lease->isolated_path) {
        target.folder = fs::path(*lease->isolated_path);
    } else {
        const WorkspaceMount* mount = find_mount(live, lease->mount_id);
        if (!mount) return fdn::fail("mount gone", 404);
        target.folder = fs::path(mount->canonical_root);
    }
    return target;
}

}  // namespace

fdn::http::Task<fdn::Result<LeaseDiff>> diff_lease(WorkspaceContext& ctx, const std::string& lease_id,
                                                   const std::optional<std::string>& base, bool with_patch,
                                                   const VerifiedCapabilityContext* capability) {
    if (capability) {
        // A refused capability ends the call here, before the lookup below and before any git run.
        auto bound = co_await verify_physical_lease(ctx, *capability, lease_id, std::nullopt, kDiffModes);
        if (!bound) co_return fdn::fail(std::move(bound.error()));
    }
    auto target = co_await look_up_locked(ctx.mounts,
                                          [&](const MountState& live) { return diff_target(live, lease_id, base); });
    if (!target) co_return fdn::fail(std::move(target.error()));
    if (!target->base) co_return fdn::fail("no diff base: lease has no baseRevision and ?base= not given", 400);
    const std::string& from = *target->base;
    // git would read it as an option.
    if (from.starts_with("-")) co_return fdn::fail("base must not begin with \"-\"", 400);

    auto own = co_await refuse_enclosed_folder(*ctx.git, target->folder, "git diff failed: ", 400);
    if (!own) co_return fdn::fail(std::move(own.error()));
    auto listed = co_await git_on_pool(*ctx.git, target->folder, "diff", "--name-status", from);
    if (!listed) co_return fdn::fail(std::move(listed.error()));
    // Three outcomes are told apart: the pool refusing the work, git not starting, and git ending
    // with a non-zero code. The last gets status 400 with git's own stderr text, as it does for a
    // base the repository does not know.
    if (!*listed) co_return fdn::fail(git_step_failure("git diff failed to spawn", *listed));
    if ((*listed)->exit_code != 0)
        co_return fdn::fail("git diff failed: " + io_error_text(git_stderr_text(*listed)), 400);

    LeaseDiff diff;
    diff.base = from;
    diff.files = collect_diff_entries(utf8_lossy((*listed)->out));
    if (with_patch) {
        // Only one revision is named, so git compares it with the working tree and uncommitted
        // edits to tracked files show up. This is a second run after the list above: a file edited
        // between the two can appear in one and not in the other.
        auto patched = co_await git_on_pool(*ctx.git, target->folder, "diff", from);
        if (!patched) co_return fdn::fail(std::move(patched.error()));
        const std::string patch = *patched ? utf8_lossy((*patched)->out) : std::string();
        diff.patch_truncated = patch.size() > kPatchLimit;
        diff.patch = std::string(utf8_prefix(patch, kPatchLimit));
    }
    co_return diff;
}

}  // namespace rediru
