// Rollback of an isolated lease's folder to a revision: reset hard, then remove the untracked files
// that git does not ignore. The user's own checkout is never reset.
#include "foundation/crash_point.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/lease_steps.hpp"
#include "workspace/workspace.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::string_view kWorktreeOnly[] = {"worktree"};

struct RollbackTarget {
    fs::path folder;
    std::string revision;
};

fdn::Result<RollbackTarget> rollback_target(const MountState& live, const std::string& lease_id,
                                            const std::optional<std::string>& to_revision) {
    const WorkspaceLease* lease = find_lease(live, lease_id);
    if (!lease) return fdn::fail("lease not found", 404);
    if (!lease->isolated_path)
        return fdn::fail("rollback only applies to isolated leases (worktree/copy) \u2014 RE-Diru never resets a "
                         "user checkout",
                         400);
    // git would read a revision that begins with "-" as an option.
    if (to_revision) {
        if (to_revision->starts_with("-")) return fdn::fail("toRevision must not begin with \"-\"", 400);
        return RollbackTarget{fs::path(*lease->isolated_path), *to_revision};
    }
    const json::Value* revision = lease->checkpoint && lease->checkpoint->is_object()
                                      ? lease->checkpoint->find("workspaceRevision")
                                      : nullptr;
    if (!revision || !revision->is_string()) return fdn::fail("no revision: pass toRevision or checkpoint first", 400);
    if (revision->as_string().starts_with("-"))
        return fdn::fail("the checkpoint revision must not begin with \"-\"", 400);
    return RollbackTarget{fs::path(*lease->isolated_path), revision->as_string()};
}

// The failure text of a git step: the start failure's own words, else git's trimmed error output.
std::string git_failure(const GitOutput& out) { return io_error_text(git_stderr_text(out)); }

// "<step> failed: <git's words or the start failure>", 500; 503 with the system's cause when git could
// not be started for want of descriptors or memory.
fdn::Error step_failed(const std::string& step, const GitOutput& out) {
    if (!out && is_service_shortage(out.error())) return git_step_failure(step + " failed", out);
    return fdn::Error(step + " failed: " + git_failure(out), 500);
}

}  // namespace

fdn::http::Task<fdn::Result<std::string>> rollback_lease(WorkspaceContext& ctx, const std::string& lease_id,
                                                         const std::optional<std::string>& to_revision,
                                                         const VerifiedCapabilityContext* capability) {
    auto target = co_await look_up_locked(
        ctx.mounts, [&](const MountState& live) { return rollback_target(live, lease_id, to_revision); });
    if (!target) co_return fdn::fail(std::move(target.error()));

    auto still_signed = [&]() -> fdn::http::Task<fdn::Result<>> {
        if (!capability) co_return fdn::Result<>{};
        auto rechecked = co_await recheck_capability(ctx, *capability);
        if (!rechecked) co_return fdn::fail(std::move(rechecked.error()));
        auto bound = co_await verify_physical_lease(ctx, *capability, lease_id, std::nullopt, kWorktreeOnly);
        if (!bound) co_return fdn::fail(std::move(bound.error()));
        co_return fdn::Result<>{};
    };

    auto signed_ok = co_await still_signed();
    if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
    // A folder that has no repository of its own but lies inside another working tree (the state
    // root may lie inside the user's checkout) would have git reset and clean that one.
    auto own = co_await refuse_enclosed_folder(*ctx.git, target->folder, "git reset failed: ", 500);
    if (!own) co_return fdn::fail(std::move(own.error()));
    auto reset = co_await git_on_pool(*ctx.git, target->folder, "reset", "--hard", target->revision);
    if (!reset) co_return fdn::fail(std::move(reset.error()));
    if (!*reset || (*reset)->exit_code != 0) co_return fdn::fail(step_failed("git reset", *reset));
    fdn::crash_point("workspace.rollback.reset");

    signed_ok = co_await still_signed();
    if (!signed_ok) co_return fdn::fail(std::move(signed_ok.error()));
    auto clean = co_await git_on_pool(*ctx.git, target->folder, "clean", "-fd");
    if (!clean) co_return fdn::fail(std::move(clean.error()));
    if (!*clean || (*clean)->exit_code != 0) co_return fdn::fail(step_failed("git clean", *clean));
    co_return std::move(target->revision);
}

}  // namespace rediru
