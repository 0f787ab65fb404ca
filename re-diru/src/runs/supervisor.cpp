#include "runs/supervisor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "foundation/fs.hpp"
#include "foundation/time.hpp"
#include "runs/run_files.hpp"
#include "runs/run_lease.hpp"
#include "service_core/file_bounds.hpp"
#include "workspace/context.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace std::chrono_literals;
using Strand = asio::strand<asio::any_io_executor>;
using SteadyClock = asio::steady_timer::clock_type;

namespace {

constexpr auto kTupled = asio::as_tuple(asio::use_awaitable);
constexpr auto kTickPeriod = 1s;
// A tick served later than this after it was due moves the next one a whole period past the late one.
constexpr auto kTickSlack = 5ms;

// The receiving side of the cancel signal. The timer is the supervisor's tick; waking moves it into
// the past, so a wait on it ends at once whether it has begun yet or not.
class RunWatch final : public CancelSignal, public std::enable_shared_from_this<RunWatch> {
public:
    explicit RunWatch(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}
    asio::steady_timer& timer() { return timer_; }

private:
    void wake() override {
        asio::post(strand_, [self = shared_from_this()] { self->timer_.expires_at(SteadyClock::time_point::min()); });
    }
    Strand strand_;
    asio::steady_timer timer_;
};

enum class StopReason { cancelled, wall_timeout, idle_timeout };

struct Outcome {
    const char* status;
    std::string error;
    std::optional<std::string> code;
    const char* event;
};

Outcome outcome_of(StopReason reason, const SupervisedRunPlan& plan) {
    switch (reason) {
        case StopReason::cancelled:
            return {"cancelled", "cancelled via control plane", "PROCESS_CANCELLED", "run.cancelled"};
        case StopReason::wall_timeout:
            return {"timed_out", "wall timeout after " + std::to_string(plan.wall_ms) + "ms", "PROCESS_WALL_TIMEOUT",
                    "run.timed_out"};
        case StopReason::idle_timeout:
            break;
    }
    return {"timed_out", "no runner activity for " + std::to_string(plan.idle_ms) + "ms", "PROCESS_IDLE_TIMEOUT",
            "run.timed_out"};
}

void record(const RunsContext& ctx, const SupervisedRunPlan& plan, const Outcome& o) {
    finalize_run_record(*ctx.clock, plan.run_dir, o.status, o.error, o.code);
    EventMembers members{{"error", o.error}};
    if (o.code) members.emplace_back("errorCode", *o.code);
    append_run_event(*ctx.clock, plan.run_dir, o.event, members);
}

// Milliseconds since the newest modification of the run's activity files (since `start` when none
// can be read), measured against the file system's own clock; 0 when that lies in the future.
std::uint64_t idle_ms(const fs::path& run_dir, fdn::TimePoint start) {
    std::optional<fdn::TimePoint> newest;
    for (const char* name : {"runner.log", "events.jsonl", "run.json"}) {
        struct stat st {};
        if (::stat((run_dir / name).c_str(), &st) != 0) continue;
        // The runner sets these times as it likes; any of them may lie centuries away.
        const fdn::TimePoint modified =
            fdn::clamped_time_point(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        if (!newest || modified > *newest) newest = modified;
    }
    const fdn::TimePoint last = newest.value_or(start);
    const fdn::TimePoint now = fdn::now();
    if (last >= now) return 0;
    const auto idle = fdn::checked_span(last, now);
    if (!idle) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*idle).count());
}

std::string exit_code_text(const fdn::Result<std::optional<int>>& code) {
    if (!code || !*code) return "None";
    return "Some(" + std::to_string(**code) + ")";
}

// Takes the run's entry out of the table, but only while it is still this run's own entry.
void remove_own_entry(RunsContext& ctx, const std::string& run_id, const std::weak_ptr<SupervisedRun>& own) {
    std::shared_ptr<SupervisedRun> removed;
    {
        std::lock_guard lock(ctx.supervised_runs.mutex);
        auto it = ctx.supervised_runs.runs.find(run_id);
        if (it == ctx.supervised_runs.runs.end()) return;
        if (it->second.owner_before(own) || own.owner_before(it->second)) return;
        removed = std::move(it->second);
        ctx.supervised_runs.runs.erase(it);
    }
}

fdn::http::Task<void> supervise_run(std::shared_ptr<RunsContext> ctx, std::shared_ptr<RunnerProcess> runner,
                                    std::shared_ptr<RunWatch> watch, std::weak_ptr<SupervisedRun> own,
                                    int end_descriptor, SupervisedRunPlan plan) {
    using namespace asio::experimental::awaitable_operators;
    const auto start_instant = SteadyClock::now();
    const fdn::TimePoint start_time = fdn::now();
    auto executor = co_await asio::this_coro::executor;
    std::optional<asio::posix::stream_descriptor> runner_end;
    if (end_descriptor >= 0) runner_end.emplace(executor, end_descriptor);
    asio::steady_timer& timer = watch->timer();

    std::optional<StopReason> stop;
    std::optional<fdn::Result<std::optional<int>>> exit_code;
    auto next_due = start_instant;
    while (!stop && !exit_code) {
        if (watch->requested() || watch->sender_gone()) {
            stop = StopReason::cancelled;
            break;
        }
        timer.expires_at(next_due);
        bool ended = false;
        if (runner_end) {
            auto first = co_await (runner_end->async_wait(asio::posix::descriptor_base::wait_read, kTupled) ||
                                   timer.async_wait(kTupled));
            if (first.index() == 0) {
                if (std::get<0>(std::get<0>(first)))
                    runner_end.reset();  // the end is then noticed on the ticks
                else
                    ended = true;
            }
        } else {
            co_await timer.async_wait(kTupled);
        }

        if (!ended) {
            const auto served = SteadyClock::now();
            if (served < next_due) continue;  // woken by the cancel signal
            next_due = served - next_due > kTickSlack ? served + kTickPeriod : next_due + kTickPeriod;
            const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(served - start_instant).count(), 0));
            if (elapsed >= plan.wall_ms) {
                stop = StopReason::wall_timeout;
                break;
            }
            // A run is never idle for longer than it has been supervised: the launch wrote the
            // activity files just before the runner existed, and a run with a 1 ms wall limit (and
            // so a 1 ms idle limit) would otherwise end idle on its first tick, before the wall
            // limit is looked at again.
            auto idle = co_await fdn::http::try_run_blocking([&] { return idle_ms(plan.run_dir, start_time); });
            if (idle && std::min(*idle, elapsed) >= plan.idle_ms) {
                stop = StopReason::idle_timeout;
                break;
            }
            if (runner_end) continue;
        }
        // The outer failure is the pool's refusal, the inner one a failure to wait for the runner.
        auto polled = co_await fdn::http::try_run_blocking(
            [&]() -> fdn::Result<fdn::Result<std::optional<int>>> { return runner->poll(); });
        if (!polled) co_return;  // the service is ending; the entry is reported as left behind
        if (*polled && !**polled) continue;  // still running
        exit_code = std::move(*polled);
    }
    runner_end.reset();

    // The runner stays unreaped until its tree has been killed: its process group id then still
    // names its group, which descendants left behind may still be in.
    auto recorded = co_await fdn::http::try_run_blocking([&] {
        if (stop) {
            runner->kill_tree();
            runner->reap();
            record(*ctx, plan, outcome_of(*stop, plan));
            return;
        }
        json::Value status;
        if (auto text = fdn::read_regular_file((plan.run_dir / "run.json").native(), kRunRecordBound))
            if (auto parsed = json::parse_value(*text); parsed && parsed->is_object())
                if (const json::Value* s = parsed->find("status")) status = *s;
        if (!is_terminal_status(&status)) {
            record(*ctx, plan,
                   {"failed", "runner exited without terminal status (exit code " + exit_code_text(*exit_code) + ")",
                    std::nullopt, "run.failed"});
        }
        runner->kill_tree();
        runner->reap();
    });
    if (!recorded) co_return;  // the service is ending; the entry is reported as left behind
    plan.descriptors = {};

    if (plan.lease_id) {
        auto released = co_await ctx->workspace->mounts.run_locked([&](MountState& live) -> fdn::Result<bool> {
            auto r = release_run_lease(*ctx->workspace, live, *plan.lease_id);
            if (r) return true;
            const std::string text = r.error().text;
            finalize_run_record(*ctx->clock, plan.run_dir, "failed", text, "WORKSPACE_LEASE_RELEASE_FAILED");
            append_run_event(*ctx->clock, plan.run_dir, "run.workspace-release-failed",
                             {{"error", text}, {"leaseId", *plan.lease_id}});
            return false;
        });
        // A lease that could not be given back keeps the run in the table, so that shutdown reports
        // it for reconciliation.
        if (!released || !*released) co_return;
    }
    remove_own_entry(*ctx, plan.run_id, own);
}

}  // namespace

fdn::http::Task<void> start_supervision(std::shared_ptr<RunsContext> ctx, std::shared_ptr<RunnerProcess> runner,
                                        int end_descriptor, SupervisedRunPlan plan) {
    Strand strand = asio::make_strand(co_await asio::this_coro::executor);
    auto watch = std::make_shared<RunWatch>(strand);
    auto entry = std::make_shared<SupervisedRun>(SupervisedRun{
        plan.app_id, CancelSender(watch), static_cast<std::int32_t>(runner->pid()), runner});
    {
        std::lock_guard lock(ctx->supervised_runs.mutex);
        // The launch reserved the id, so no other run holds it; an entry there would be replaced.
        ctx->supervised_runs.runs[plan.run_id] = entry;
    }
    asio::co_spawn(strand,
                   supervise_run(std::move(ctx), std::move(runner), std::move(watch), entry, end_descriptor,
                                 std::move(plan)),
                   asio::detached);
}

}  // namespace rediru
