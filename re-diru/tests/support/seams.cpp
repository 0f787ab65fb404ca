/*
 * Lets a test decide when time moves, when git starts and when a capability re-check refuses, then
 * wires such parts into a workspace context and a router over it. State shared between test and
 * service threads sits behind a mutex or in an atomic. A missing clock or git falls back to the
 * system's.
 */
#include "support/seams.hpp"

#include <cstdlib>

#include "service_core/route.hpp"
#include "workspace/routes.hpp"

namespace rediru::testing {

ManualClock::ManualClock(Instant start) : now_(start) {}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

GitOutput FaultyGit::run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                         GitReach reach) const {
    {
        std::unique_lock lock(mutex_);
        // Counted under the same lock as the wait, so waiting() sees only runs that are really
        // held: a run that passes straight through is counted and uncounted before the lock is
        // free.
        ++waiting_;
        released_.wait(lock, [this] { return !held_; });
        --waiting_;
    }
    // Read after the wait, with the lock dropped: a test can hold a run, set `refuse_start`, then
    // release it into the failure, and real runs don't block one another.
    if (refuse_start) return fdn::fail("No such file or directory (os error 2)", 0, std::string(kGitNotStarted));
    return real_->run(folder, args, reach);
}

void FaultyGit::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FaultyGit::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

int FaultyGit::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

fdn::http::Task<fdn::Result<>> RecheckDouble::recheck_before_canonical_apply(
    const capability::VerifiedCapabilityContext&) const {
    const int call = ++calls_;
    // Zero means never. With refuse_from_ = 2, call 1 passes and calls 2, 3 and later are refused.
    if (refuse_from_ > 0 && call >= refuse_from_) co_return fdn::fail(refusal_);
    co_return fdn::Result<>{};
}

std::shared_ptr<const Environment> test_environment(std::map<std::string, std::string, std::less<>> values) {
    // A PATH given in `values` wins over the process's own.
    if (const char* path = std::getenv("PATH"); path && !values.contains("PATH")) values.emplace("PATH", path);
    return std::make_shared<const MapEnvironment>(std::move(values));
}

std::shared_ptr<WorkspaceContext> workspace_context(std::string base_root, std::shared_ptr<const Environment> env,
                                                    std::shared_ptr<const Clock> clock,
                                                    std::shared_ptr<const GitRunner> git) {
    auto ctx = std::make_shared<WorkspaceContext>();
    ctx->base_root = std::move(base_root);
    // Must come before the move of `env` below, or system_git would get a null pointer.
    ctx->git = git ? std::move(git) : system_git(env);
    ctx->environment = std::move(env);
    ctx->clock = clock ? std::move(clock) : system_clock();
    return ctx;
}

fdn::http::Router workspace_router(std::shared_ptr<WorkspaceContext> ctx) {
    fdn::http::Router r;
    r.get("/api/workspace/mounts", bind_context(ctx, list_workspace_mounts_route));
    r.post("/api/workspace/mounts", bind_context(ctx, create_workspace_mount_route));
    r.post("/api/workspace/mounts/:mount_id/leases", bind_context(ctx, acquire_workspace_lease_route));
    r.post("/api/workspace/leases/:lease_id/release", bind_context(ctx, release_workspace_lease_route));
    r.post("/api/workspace/mounts/:mount_id/merge", bind_context(ctx, post_mount_merge));
    r.get("/api/workspace/mounts/:mount_id/snapshots", bind_context(ctx, get_mount_snapshots));
    r.get("/api/workspace/leases/:lease_id/diff", bind_context(ctx, get_lease_diff));
    r.post("/api/workspace/leases/:lease_id/checkpoint", bind_context(ctx, post_lease_checkpoint));
    r.post("/api/workspace/leases/:lease_id/rollback", bind_context(ctx, post_lease_rollback));
    return r;
}

}  // namespace rediru::testing
