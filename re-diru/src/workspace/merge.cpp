// Merge of worktree leases into a fresh integration branch, away from the user's checkout.
#include <cstdio>

#include "foundation/crash_point.hpp"
#include "foundation/time.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/lease_steps.hpp"
#include "workspace/state_file.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

std::string lease_branch(const std::string& lease_id) { return "rediru/" + lease_id; }

// "merge_" and the UTC time in whole seconds, as 20260105T090307Z.
std::string merge_checkout_name(Instant now) {
    const fdn::CivilTime t = fdn::civil_at(now);
    char text[32];
    std::snprintf(text, sizeof text, "merge_%04d%02d%02dT%02d%02d%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    return text;
}

struct MergeList {
    WorkspaceMount mount;
    std::vector<WorkspaceLease> leases;  // in request order, an id given twice listed twice
};

fdn::Result<MergeList> merge_list(const MountState& live, const std::string& mount_id,
                                  const std::vector<std::string>& lease_ids) {
    const WorkspaceMount* mount = find_mount(live, mount_id);
    if (!mount) return fdn::fail("unknown mountId", 404);
    MergeList list{*mount, {}};
    for (const auto& id : lease_ids) {
        const WorkspaceLease* lease = find_lease(live, id);
        if (!lease) return fdn::fail("lease " + id + " not found", 404);
        if (lease->mode != "worktree" || lease->mount_id != mount_id)
            return fdn::fail("lease " + id + " is not a worktree lease on this mount", 400);
        list.leases.push_back(*lease);
    }
    return list;
}

// The work of one merge request; `capability` null on the main route.
class Merge {
public:
    Merge(WorkspaceContext& ctx, const std::string& mount_id, const std::vector<std::string>& lease_ids,
          const VerifiedCapabilityContext* capability)
        : ctx_(ctx), mount_id_(mount_id), lease_ids_(lease_ids), capability_(capability) {}

    fdn::http::Task<fdn::Result<MergeOutcome>> run() {
        if (lease_ids_.empty()) co_return fdn::fail("leaseIds required", 400);
        if (capability_) {
            auto bound = co_await verify_merge_lease_set(ctx_, *capability_, lease_ids_, mount_id_);
            if (!bound) co_return fdn::fail(std::move(bound.error()));
        }
        auto list = co_await look_up_locked(
            ctx_.mounts, [&](const MountState& live) { return merge_list(live, mount_id_, lease_ids_); });
        if (!list) co_return fdn::fail(std::move(list.error()));
        if (capability_) {
            auto rechecked = co_await recheck_capability(ctx_, *capability_);
            if (!rechecked) co_return fdn::fail(std::move(rechecked.error()));
        }

        for (const auto& lease : list->leases) {
            auto committed = co_await commit_leftovers(lease);
            if (!committed) co_return fdn::fail(std::move(committed.error()));
            fdn::crash_point("workspace.merge.leftovers-committed");
        }

        auto signed_ok = co_await signed_recheck();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        const std::string name = merge_checkout_name(ctx_.clock->now());
        auto checkout = worktree_path(ctx_, name);
        if (!checkout) co_return fdn::fail(std::move(checkout.error()));
        MergeOutcome outcome;
        outcome.integration_branch = "rediru/" + name;
        outcome.integration_worktree = path_text(*checkout);
        auto added = co_await git_on_pool(*ctx_.git, fs::path(list->mount.canonical_root), "worktree", "add", "-b",
                                          outcome.integration_branch, outcome.integration_worktree);
        if (!added) co_return fdn::fail(std::move(added.error()));
        if (auto ok = git_exit_ok(*added); !ok || !*ok) co_return fdn::fail("cannot create integration worktree", 500);
        fdn::crash_point("workspace.merge.checkout-added");

        for (const auto& lease : list->leases) {
            auto merged = co_await merge_one(*checkout, lease, outcome);
            if (!merged) co_return fdn::fail(std::move(merged.error()));
            fdn::crash_point("workspace.merge.merged");
            if (outcome.conflict) break;
        }

        auto revision = co_await rev_parse_on_pool(*ctx_.git, *checkout);
        if (!revision) co_return fdn::fail(std::move(revision.error()));
        outcome.revision = std::move(*revision);
        co_return outcome;
    }

private:
    // With a context: the capability still holds and the signed leases still stand as signed.
    fdn::http::Task<fdn::Result<>> signed_recheck() {
        if (!capability_) co_return fdn::Result<>{};
        auto rechecked = co_await recheck_capability(ctx_, *capability_);
        if (!rechecked) co_return fdn::fail(std::move(rechecked.error()));
        auto bound = co_await verify_merge_lease_set(ctx_, *capability_, lease_ids_, mount_id_);
        if (!bound) co_return fdn::fail(std::move(bound.error()));
        co_return fdn::Result<>{};
    }

    // The pre-merge snapshot: what is uncommitted in the lease's checkout becomes a commit on its
    // branch, so the merge takes it along.
    fdn::http::Task<fdn::Result<>> commit_leftovers(const WorkspaceLease& lease) {
        if (!lease.isolated_path) co_return fdn::Result<>{};
        const fs::path folder(*lease.isolated_path);
        const std::string add_failed = "git add failed for lease " + lease.lease_id;
        // A checkout that lost its own repository has nothing git can read there (the state root
        // may lie inside the user's checkout, which git does not reach): its leftovers cannot be
        // taken along, so the merge stops instead of going on without them.
        auto enclosing = co_await enclosing_work_tree_on_pool(*ctx_.git, folder);
        if (!enclosing) co_return fdn::fail(std::move(enclosing.error()));
        if (*enclosing) co_return fdn::fail(add_failed, 500);
        auto dirty = co_await status_dirty_on_pool(*ctx_.git, folder);
        if (!dirty) co_return fdn::fail(std::move(dirty.error()));
        if (!*dirty) co_return fdn::Result<>{};

        auto signed_ok = co_await signed_recheck();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        auto add = co_await git_on_pool(*ctx_.git, folder, "add", "-A");
        if (!add) co_return fdn::fail(std::move(add.error()));
        if (!*add || (*add)->exit_code != 0) co_return fdn::fail(git_step_failure(add_failed, *add));

        signed_ok = co_await signed_recheck();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        auto commit =
            co_await git_on_pool(*ctx_.git, folder, "commit", "-qm", "rediru pre-merge snapshot " + lease.lease_id);
        if (!commit) co_return fdn::fail(std::move(commit.error()));
        if (!*commit || (*commit)->exit_code != 0)
            co_return fdn::fail(git_step_failure("git commit failed for lease " + lease.lease_id, *commit));
        co_return fdn::Result<>{};
    }

    // Any failure of the merge counts as a conflict: its unmerged paths are recorded and the merge
    // is aborted, leaving the integration checkout at the merges before it.
    fdn::http::Task<fdn::Result<>> merge_one(const fs::path& checkout, const WorkspaceLease& lease,
                                             MergeOutcome& outcome) {
        auto signed_ok = co_await signed_recheck();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        const std::string branch = lease_branch(lease.lease_id);
        const std::string message = "rediru merge " + lease.lease_id;
        auto merged = co_await git_on_pool(*ctx_.git, checkout, "merge", "--no-ff", "-m", message, branch);
        if (!merged) co_return fdn::fail(std::move(merged.error()));
        if (*merged && (*merged)->exit_code == 0) {
            outcome.merged.push_back(lease.lease_id);
            co_return fdn::Result<>{};
        }
        // A git that could not be started for want of descriptors or memory found no conflict.
        if (!*merged && is_service_shortage(merged->error()))
            co_return fdn::fail(git_step_failure("git merge of lease " + lease.lease_id, *merged));

        auto unmerged = co_await git_on_pool(*ctx_.git, checkout, "diff", "--name-only", "--diff-filter=U");
        if (!unmerged) co_return fdn::fail(std::move(unmerged.error()));
        auto files = git_stdout_lines(*unmerged);
        signed_ok = co_await signed_recheck();
        if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
        auto aborted = co_await git_on_pool(*ctx_.git, checkout, "merge", "--abort");
        if (!aborted) co_return fdn::fail(std::move(aborted.error()));
        if (!*aborted || (*aborted)->exit_code != 0)
            co_return fdn::fail(git_step_failure("git merge --abort failed", *aborted));
        // A git that could not be started lists no file.
        outcome.conflict =
            MergeConflict{lease.lease_id, branch, files ? std::move(*files) : std::vector<std::string>()};
        co_return fdn::Result<>{};
    }

    WorkspaceContext& ctx_;
    const std::string& mount_id_;
    const std::vector<std::string>& lease_ids_;
    const VerifiedCapabilityContext* capability_;
};

}  // namespace

fdn::http::Task<fdn::Result<MergeOutcome>> merge_worktree_leases(WorkspaceContext& ctx, const std::string& mount_id,
                                                                 const std::vector<std::string>& lease_ids,
                                                                 const VerifiedCapabilityContext* capability) {
    Merge merge(ctx, mount_id, lease_ids, capability);
    co_return co_await merge.run();
}

}  // namespace rediru
