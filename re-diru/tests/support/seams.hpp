#pragma once
// Test sides of the service's seams: a clock the test moves, a git that fails to start or waits on
// demand, a capability re-check that refuses on demand, and a workspace context put together from
// them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/http_server.hpp"
#include "rovoze_capability/gate/canonical_apply_recheck.hpp"
#include "service_core/clock.hpp"
#include "service_core/environment.hpp"
#include "workspace/context.hpp"
#include "workspace/git.hpp"

namespace rediru::testing {

// Stands still until the test sets or advances it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Instant start);
    Instant now() const override;
    void advance(std::chrono::nanoseconds by);

private:
    mutable std::mutex mutex_;
    Instant now_;
};

// The system's git, unless told to fail: while `refuse_start` is set every run fails as a git
// that cannot be started ("No such file or directory (os error 2)"); while `hold` is set every run
// waits for release() before it starts.
class FaultyGit final : public GitRunner {
public:
    explicit FaultyGit(std::shared_ptr<const GitRunner> real) : real_(std::move(real)) {}
    GitOutput run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                  GitReach reach) const override;

    std::atomic<bool> refuse_start{false};
    void hold();
    void release();
    // Runs that have begun to wait behind hold().
    int waiting() const;

private:
    std::shared_ptr<const GitRunner> real_;
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    bool held_ = false;
    mutable int waiting_ = 0;
};

// The capability re-check of a test: passes until its N-th call (counting from 1), and from that
// call on answers `refusal` (status, code, message). Never refuses when built without one.
class RecheckDouble final : public capability::CanonicalApplyRecheck {
public:
    RecheckDouble() = default;
    RecheckDouble(int refuse_from_call, fdn::Error refusal)
        : refuse_from_(refuse_from_call), refusal_(std::move(refusal)) {}
    fdn::http::Task<fdn::Result<>> recheck_before_canonical_apply(
        const capability::VerifiedCapabilityContext& context) const override;
    int calls() const { return calls_; }

private:
    int refuse_from_ = 0;
    fdn::Error refusal_;
    mutable std::atomic<int> calls_{0};
};

// The environment of an in-process test: the process's PATH (to find git) and `values`.
std::shared_ptr<const Environment> test_environment(std::map<std::string, std::string, std::less<>> values = {});

// A workspace context over `base_root` with the given seams (the system clock and git when none).
std::shared_ptr<WorkspaceContext> workspace_context(std::string base_root, std::shared_ptr<const Environment> env,
                                                    std::shared_ptr<const Clock> clock = nullptr,
                                                    std::shared_ptr<const GitRunner> git = nullptr);

// The nine workspace routes as the service's route table attaches them, over `ctx`.
fdn::http::Router workspace_router(std::shared_ptr<WorkspaceContext> ctx);

}  // namespace rediru::testing
