#pragma once
// Where the local services' work runs: the I/O threads of a Runtime, which must never block, and two
// worker pools the Runtime owns beside them: one for blocking work (files, child processes, git) and
// a small one for outbound HTTP calls, so that a slow peer can never occupy the threads that file
// and git work need. Shared state is serialised with AsyncMutex, whose waiters suspend instead of
// holding a thread.
//
// Ending: a Runtime refuses new pool work once stopping begins, waits (bounded) for the work it has
// accepted, and only then stops its I/O threads, so a program can end by ordinary destruction.
// Order of destruction: Servers first, then their Runtime, then what the coroutines use (keep that
// state in shared_ptrs the handlers hold, or declare it before the Runtime).
//
// This header pulls in only asio's awaitable, so handler files stay cheap to compile.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"

namespace fdn::http {

template <class T>
using Task = boost::asio::awaitable<T>;

// ---- Thread roles ------------------------------------------------------------------------------------
//
// Each thread of a Runtime carries its role, so blocking helpers can tell that they were called where
// they would stall every connection that thread serves.

enum class ThreadRole { other, io, blocking, outbound };

ThreadRole current_thread_role();
inline bool on_io_thread() { return current_thread_role() == ThreadRole::io; }

namespace detail {
// Prints "<what> called on an I/O thread of a Runtime ..." and aborts.
[[noreturn]] void refuse_io_thread(const char* what);
}  // namespace detail

}  // namespace fdn::http

// Blocking helpers (file reads and writes, process runs, outbound HTTP) start with this. It aborts
// when they run on an I/O thread, in builds with FDN_CHECK_THREAD_ROLES (Debug builds of this
// project); elsewhere it costs nothing.
#if defined(FDN_CHECK_THREAD_ROLES)
#define FDN_ASSERT_OFF_IO_THREAD(what) \
    (::fdn::http::on_io_thread() ? ::fdn::http::detail::refuse_io_thread(what) : void())
#else
#define FDN_ASSERT_OFF_IO_THREAD(what) ((void)0)
#endif

namespace fdn::http {

// ---- Worker pools ------------------------------------------------------------------------------------

struct PoolLimits {
    // Threads are started as work arrives, up to this many; later work queues.
    unsigned max_threads = 8;
    // Threads kept once started, idle or not; the others end after `idle_retire` without work.
    unsigned keep_idle = 2;
    std::chrono::milliseconds idle_retire{10'000};
};

// A pool of threads for blocking work that counts its jobs (queued and running) so that its owner can
// refuse new ones and wait for the accepted ones before tearing down what they use.
class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    // `name` names the threads (at most 15 bytes show).
    WorkerPool(std::string name, ThreadRole role, PoolLimits limits);
    // Refuses new jobs, waits for every accepted one without bound, then joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `job` (which must not throw). False, leaving `job` untouched, once stopping has begun or
    // when no thread could be started to run it.
    bool submit(Job& job);
    // Refuses every later submit; jobs already accepted still run.
    void begin_stop();
    bool stopping() const;
    // Waits until no accepted job is queued or running, at most `bound`. True when none is.
    bool wait_drained(std::chrono::milliseconds bound);
    // Jobs accepted and not yet finished (queued and running).
    std::size_t jobs() const;
    // Threads alive now.
    unsigned threads() const;
    const PoolLimits& limits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Runtime -----------------------------------------------------------------------------------------

struct RuntimeOptions {
    // 0: a quarter of the logical processors, at least 2. The I/O threads only run handlers between
    // their awaits (the pools do the blocking work) and share the machine with the programs they
    // answer. More of them answer no more requests: each wakes for fewer connections, so a request
    // costs more processor time, and on a busy machine every wake-up may wait for a processor, which
    // shows in the slowest replies.
    unsigned io_threads = 0;
    // max_threads 0: max(8, 2 x logical processors), as many as git and file work may use at once.
    PoolLimits blocking{.max_threads = 0, .keep_idle = 2};
    // Outbound calls mostly wait on the network; a few threads serve them, the rest queue.
    PoolLimits outbound{.max_threads = 4, .keep_idle = 1};
    // How long stop() and the destructor wait for accepted pool jobs (see Runtime::stop).
    std::chrono::milliseconds stop_wait{30'000};
};

// The I/O threads that serve connections, each running an event loop of its own, and the pools their
// coroutines hand blocking work to. A coroutine stays on the loop it was spawned on. Block
// the signals the process waits for (SIGINT, SIGTERM) before building it: its threads inherit the
// signal mask.
class Runtime {
public:
    // 0 threads: the default of RuntimeOptions::io_threads; the pools get the default limits. Throws
    // boost::system::system_error (std::system_error for a thread) when the event loops cannot get
    // their descriptors or threads: everything a loop needs is had here, none of it on first use.
    explicit Runtime(unsigned threads = 0);
    explicit Runtime(RuntimeOptions options);
    // stop(), then frees the event loops (destroying the coroutines still suspended in any of them
    // before freeing the first) and the pools. When accepted jobs outlived the stop wait, they may
    // still reach into coroutine frames: the event loops and the pools are then left allocated rather
    // than destroyed under them.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    unsigned threads() const;
    // The descriptors the event loops hold when each has all of its own (epoll, its wake-up, its
    // timers): three a loop. Under a limit too small for them a loop does without the timers' one,
    // so it may hold fewer: this is what a start needs, not what it holds.
    unsigned loop_descriptors() const;
    // The executor of one of the event loops (each call the next in turn), for spawning coroutines
    // that belong to this runtime.
    boost::asio::any_io_executor executor();
    WorkerPool& blocking_pool();
    WorkerPool& outbound_pool();

    // Both pools refuse new jobs from now on; coroutines that ask get the stopping failure
    // (runtime_stopping_error()). Call it once the servers have drained: a request still in progress
    // would fail at its next blocking step.
    void begin_stop();
    bool stopping() const;
    // begin_stop(), then waits up to `bound` for the jobs both pools have accepted. True when none
    // is left. The I/O threads keep running, so coroutines resumed by finished jobs can end.
    bool drain(std::chrono::milliseconds bound);
    // drain(options.stop_wait), then stops the I/O threads and joins them (a line on stderr counts the
    // jobs still running past the wait). Coroutines still suspended stay in their event loops until the
    // destructor. Idempotent.
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// ---- Handing work to the pools -----------------------------------------------------------------------
//
// These resume the calling coroutine on its own executor once the work is done. The pool is the one
// of the Runtime whose event loop runs the coroutine (a coroutine run by handle_blocking gets private
// pools; one on any other event loop, shared fallback pools with no idle threads).

// The failure of work refused because the runtime is stopping: status 503, code "runtime_stopping".
Error runtime_stopping_error();
// Whether `error` is that failure (to be answered as it is, or to tidy up after work never run).
bool is_runtime_stopping(const Error& error);

// Thrown by run_blocking (which has no failure value to give) when the pool refuses the work; the
// server answers such a request with 500.
class RuntimeStopping : public std::runtime_error {
public:
    RuntimeStopping() : std::runtime_error(runtime_stopping_error().text) {}
};

namespace detail {

enum class PoolKind { blocking, outbound };

// Runs `job` on the pool; false when the pool refused it. An exception from `job` is rethrown here.
Task<bool> run_on_pool(PoolKind kind, std::move_only_function<void()> job);

// Whether the pool that run_on_pool would use for the calling coroutine refuses new work (its runtime
// is stopping).
Task<bool> pool_stopping(PoolKind kind);

template <class R>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

// Result<T> stays itself; void becomes Result<>; any other R becomes Result<R>.
template <class R>
using Offloaded = std::conditional_t<kIsResult<R>, R, std::conditional_t<std::is_void_v<R>, Result<>, Result<R>>>;

template <class F>
auto offload(PoolKind kind, F fn) -> Task<Offloaded<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    // The awaits stand alone: g++ 12 ends temporaries too early in a co_await inside a condition.
    if constexpr (std::is_void_v<R>) {
        bool accepted = co_await run_on_pool(kind, [&fn] { fn(); });
        if (!accepted) co_return std::unexpected(runtime_stopping_error());
        co_return Result<>{};
    } else {
        std::optional<R> out;
        bool accepted = co_await run_on_pool(kind, [&fn, &out] { out.emplace(fn()); });
        if (!accepted) co_return std::unexpected(runtime_stopping_error());
        if constexpr (kIsResult<R>)
            co_return std::move(*out);
        else
            co_return Result<R>(std::in_place, std::move(*out));
    }
}

}  // namespace detail

// Blocking work (files, child processes, git) on the blocking pool. `fn` returning Result<T> gives
// Result<T>, with the stopping failure in it when refused; returning R gives Result<R>; void, Result<>.
template <class F>
auto try_run_blocking(F fn) {
    return detail::offload(detail::PoolKind::blocking, std::move(fn));
}

// Outbound HTTP calls (fdn::http_request) on the outbound pool, never on the blocking pool; results
// as with try_run_blocking.
template <class F>
auto run_outbound(F fn) {
    return detail::offload(detail::PoolKind::outbound, std::move(fn));
}

// Blocking work on the blocking pool, for code without a failure value to give: throws
// RuntimeStopping when refused. Prefer try_run_blocking.
Task<void> run_blocking_void(std::function<void()> fn);

template <class F>
auto run_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await run_blocking_void([&fn] { fn(); });
    } else {
        std::optional<R> out;
        co_await run_blocking_void([&fn, &out] { out.emplace(fn()); });
        co_return std::move(*out);
    }
}

// ---- Serialising shared state ------------------------------------------------------------------------

// A mutex for coroutines: lock() suspends the caller until the lock is its own, holding no thread
// while it waits, so any number of waiters leave the I/O threads free. Waiters get the lock in the
// order they asked (a releasing holder hands it straight to the first waiter). The guard may be
// released on any thread.
//
// The mutex must outlive its waiters: keep it beside the state it guards, which the coroutines hold.
// A waiter whose coroutine is destroyed (its Runtime ended) leaves the queue, passing the lock on if it
// had just been handed it; so does a holder, whatever order an ending Runtime destroys them in.
class AsyncMutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return mutex_ != nullptr; }
        explicit operator bool() const { return owns_lock(); }
        // Releases early; nothing when not held.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_ = nullptr;
    };

    AsyncMutex() = default;
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Resumes the caller holding the lock. A cancelled wait throws boost::system::system_error
    // (operation_aborted), as asio's own operations do in coroutines.
    Task<Guard> lock();
    // As lock(), but gives up at `deadline`: nothing then, and the caller has left the queue. A wait
    // that the lock reached as the deadline passed keeps it. One wait either way, with no further
    // coroutine or timer beside it.
    Task<std::optional<Guard>> lock_until(std::chrono::steady_clock::time_point deadline);
    // The lock when it is free and nobody waits for it.
    std::optional<Guard> try_lock();

    // Coroutines waiting now, for diagnostics and tests.
    std::size_t waiting() const;
    bool locked() const;

private:
    struct Waiter;
    void release();
    void hand_on();  // with mu_ held

    mutable std::mutex mu_;
    bool locked_ = false;
    std::deque<Waiter*> queue_;
};

}  // namespace fdn::http
