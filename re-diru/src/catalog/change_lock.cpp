#include "catalog/change_lock.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog/curation_steps.hpp"
#include "catalog/waiting_flag.hpp"
#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "service_core/os_error.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

fs::path lock_path(const fs::path& root) { return root / "_incoming" / ".catalog.lock"; }

// Between attempts at the lock of catalog changes held elsewhere: growing from the first to the
// longest pause, but every kFlagPoll for the change holding the waiting flag, so that the lock lies
// free for at most that long between a busy process's change and the waiter's. A change that finds the
// flag held by another process that moves (waiting_flag.cpp) lets that process go first, trying again
// only every kYieldPoll (the flag's holder takes the lock as soon as it is free); nobody yields to a
// holder that does not move, so that it costs the others one turn in all. A change raises the flag only
// once it has waited kRaiseAfter, longer than the longest pause, and has seen the flag free for
// kFreeBeforeRaise: a busy process's next change, which waits from the moment its last one let go,
// leaves the flag to a process that has been waiting longer rather than take it every time; a change
// of a quiet process (below) raises it as soon as it finds it free, so that a single change beside
// busy processes goes next: a process whose last change ended more than kQuietFor ago tries every
// kFlagPoll from the start. Only these and the flag's holder try that often, so that the waits cost
// the changes in progress little of the machine.
constexpr auto kFirstPause = std::chrono::microseconds(500);
constexpr auto kLongestPause = std::chrono::microseconds(10'000);
constexpr auto kFlagPoll = std::chrono::microseconds(1'000);
constexpr auto kYieldPoll = std::chrono::microseconds(5'000);
constexpr auto kRaiseAfter = std::chrono::microseconds(25'000);
constexpr auto kFreeBeforeRaise = std::chrono::microseconds(5'000);
constexpr auto kQuietFor = std::chrono::seconds(1);

// One attempt at the lock of catalog changes, making "_incoming" when missing: the lock, nothing
// while another open file holds it, or the failure.
fdn::Result<std::optional<fdn::FileLock>> take_lock(const fs::path& root) {
    const fs::path path = lock_path(root);
    auto take = [&] { return fdn::try_lock_exclusive(path.native(), 0644, fdn::LockPath::regular_file_only); };
    auto lock = take();
    if (!lock && lock.error().not_found()) {
        if (auto made = fdn::create_folders(path.parent_path().native()); !made)
            return fdn::fail("create _incoming: " + made.error().described(), shortage_status(made.error(), 500));
        lock = take();
        // A change refused here stores nothing: not even the folder made for its lock.
        if (!lock && !fdn::lock_is_held(lock.error())) (void)::rmdir(path.parent_path().c_str());
    }
    if (lock) return std::optional(std::move(*lock));
    if (fdn::lock_is_held(lock.error())) return std::optional<fdn::FileLock>();
    return fdn::fail(lock_failure(path, lock.error()));
}

// What one attempt at the lock of catalog changes found.
struct Attempt {
    std::optional<fdn::FileLock> lock;
    bool other_waits = false;  // not tried: another process waits for the lock, and goes first
    bool flag_free = false;    // nobody held the waiting flag
};

// One attempt, on the blocking pool. With `turns`: a change that finds another process's waiting
// flag held and moving lets that process go first when `may_yield`; one that finds the lock held
// raises the flag when `may_raise` (making its file the first time) and keeps it in `flag` until its
// wait ends, touching it at each attempt, so that the holder's next change lets it go first in turn.
// A change that gets the lock at once makes no flag file.
fdn::Result<Attempt> attempt_lock(const fs::path& root, bool turns, bool may_yield, bool may_raise,
                                  std::optional<fdn::FileLock>& flag, WaitingFlagHolder& holders) {
    bool flag_free = false;
    if (turns && !flag && may_yield) {
        flag_free = true;
        if (something_at(waiting_path(root))) {
            auto probe = TRY(take_waiting_flag(root, &holders));
            if (probe.held_elsewhere && probe.moving) return Attempt{std::nullopt, true, false};
            flag_free = !probe.held_elsewhere;
        }
    }
    auto taken = TRY(take_lock(root));
    if (taken) return Attempt{std::move(taken), false, false};
    if (turns && may_raise && !flag) flag = std::move(TRY(take_waiting_flag(root, nullptr)).lock);
    if (flag) touch(*flag);
    return Attempt{std::nullopt, false, flag_free};
}

}  // namespace

void OtherProcessWaits::begin() {
    std::lock_guard lk(mu_);
    if (!since_) since_ = std::chrono::steady_clock::now();
}

void OtherProcessWaits::end() {
    std::lock_guard lk(mu_);
    if (since_) total_ += std::chrono::steady_clock::now() - *since_;
    since_.reset();
}

std::chrono::steady_clock::duration OtherProcessWaits::total() const {
    std::lock_guard lk(mu_);
    return since_ ? total_ + (std::chrono::steady_clock::now() - *since_) : total_;
}

fdn::http::Task<fdn::Result<CatalogChangeLocks>> lock_catalog_changes(CatalogContext& ctx) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + ctx.change_wait;
    const auto others_before = ctx.other_process_waits.total();
    const fs::path root = ctx.agent_apps_root;
    // Names whose changes filled the wait: another process's when this process's changes waited for
    // its lock for half the wait or more, else this service's own queue.
    auto held_too_long = [&] {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ctx.change_wait).count();
        const bool others = (ctx.other_process_waits.total() - others_before) * 2 >= ctx.change_wait;
        std::string text = others ? "another process has been changing the catalog for " + std::to_string(seconds) +
                                        " s; try again"
                                  : "this service has been making the catalog changes queued in front of this one for " +
                                        std::to_string(seconds) + " s; try again";
        return fdn::fail(fdn::Error(std::move(text), 503).with_header("Retry-After", "2"));
    };
    auto stopping = [] { return fdn::fail(fdn::http::runtime_stopping_error()); };

    if (ctx.stop.too_late()) co_return stopping();
    auto queued = co_await (ctx.catalog_writers.lock_until(deadline) || ctx.stop.wait());
    if (queued.index() == 1) co_return stopping();
    auto writers = std::move(std::get<0>(queued));
    if (!writers) co_return held_too_long();

    // Polled, each attempt on the blocking pool and the pauses on the event loop, so that the wait
    // holds no thread and a stop can end it.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    using Steady = std::chrono::steady_clock;
    const auto waiting_since = Steady::now();
    const bool quiet =
        waiting_since - Steady::time_point(Steady::duration(ctx.last_change_end.load())) > kQuietFor;
    std::optional<fdn::FileLock> flag;
    if (!ctx.waiting_flag_holder) ctx.waiting_flag_holder = std::make_shared<WaitingFlagHolder>();
    WaitingFlagHolder& holders = *ctx.waiting_flag_holder;
    std::optional<Steady::time_point> free_since;  // the flag found free at every attempt since
    bool yielded = false;
    auto between = kFirstPause;
    bool counted = false;
    struct Uncount {
        OtherProcessWaits& waits;
        bool& counted;
        ~Uncount() {
            if (counted) waits.end();
        }
    } uncount{ctx.other_process_waits, counted};
    for (;;) {
        if (ctx.stop.too_late()) co_return stopping();
        // A stop's changes have only its drain: they let nobody go first.
        const bool may_yield = !ctx.stop.begun();
        const auto before = Steady::now();
        const bool may_raise = quiet || (before - waiting_since >= kRaiseAfter && free_since &&
                                         before - *free_since >= kFreeBeforeRaise);
        auto tried = co_await fdn::http::try_run_blocking(
            [&] { return attempt_lock(root, ctx.turns, may_yield, may_raise, flag, holders); });
        if (!tried) co_return fdn::fail(std::move(tried.error()));
        if (tried->lock) {
            // During a stop, a change goes on only with time left to end and be answered before the
            // connections are cut (the locks go with the refusal).
            if (ctx.stop.too_late(ctx.stop.longest_held())) co_return stopping();
            co_return CatalogChangeLocks{{ctx}, std::move(*writers), std::move(*tried->lock)};
        }
        if (!counted) {
            ctx.other_process_waits.begin();
            counted = true;
        }
        const auto now = Steady::now();
        if (now >= deadline) co_return held_too_long();
        if (!tried->flag_free) {
            free_since.reset();
        } else if (!free_since) {
            free_since = before;
        }
        Steady::duration next = between;
        if (flag) {
            next = kFlagPoll;
        } else {
            if (tried->other_waits) {
                // Passed once for each change that lets another process go first.
                if (!yielded) fdn::crash_point("catalog.lock.yielded");
                yielded = true;
                next = kYieldPoll;
            } else {
                between = std::min(between * 2, kLongestPause);
            }
            if (quiet) next = kFlagPoll;
        }
        pause.expires_at(std::min(deadline, now + next));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::optional<fdn::FileLock> try_lock_catalog_changes(const fs::path& root) {
    // Without "_incoming" the lock file cannot be made, and there is nothing to settle.
    auto lock = fdn::try_lock_exclusive(lock_path(root).native(), 0644, fdn::LockPath::regular_file_only);
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

}  // namespace rediru
