#pragma once
// State that the requests of a subsystem share, behind one lock that coroutines take. The lock is an
// AsyncMutex: a request waiting for it suspends and holds no thread, so any number of waiters leave
// the I/O threads and the blocking pool free. The holder keeps it across the blocking work it hands
// to the pool (git runs, state-file writes).
//
// The state is reachable only through a Held, so every path to it goes through the lock:
//
//     auto listing = co_await ctx.mounts.run_locked([&](MountState& live) { return list(ctx, live); });
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"

namespace rediru {

template <class T>
class GuardedState {
public:
    // The lock, and the state it opens; releases the lock when it goes.
    class Held {
    public:
        T& operator*() const { return *state_; }
        T* operator->() const { return state_; }

    private:
        friend class GuardedState;
        Held(fdn::http::AsyncMutex::Guard guard, T& state) : guard_(std::move(guard)), state_(&state) {}
        fdn::http::AsyncMutex::Guard guard_;
        T* state_;
    };

    GuardedState() = default;
    explicit GuardedState(T initial) : state_(std::move(initial)) {}
    GuardedState(const GuardedState&) = delete;
    GuardedState& operator=(const GuardedState&) = delete;

    // Suspends until the lock is the caller's; waiters are served in the order they asked.
    fdn::http::Task<Held> lock() {
        auto guard = co_await mutex_.lock();
        co_return Held(std::move(guard), state_);
    }

    // The lock when nobody holds it or waits for it: for start-up, before any request runs.
    std::optional<Held> try_lock() {
        auto guard = mutex_.try_lock();
        if (!guard) return std::nullopt;
        return Held(std::move(*guard), state_);
    }

    // Takes the lock, then runs `work(state)` on the blocking pool and gives its Result. Once the
    // runtime is stopping, the pool refuses the work: the Result then holds the 503
    // "runtime_stopping" failure and the state is not touched.
    template <class F, class R = std::invoke_result_t<F&, T&>>
    fdn::http::Task<R> run_locked(F work) {
        static_assert(std::is_same_v<R, fdn::Result<typename R::value_type>>, "the work gives an fdn::Result");
        auto held = co_await lock();
        R out = co_await fdn::http::try_run_blocking([&work, &held] { return work(*held); });
        co_return out;
    }

    // Coroutines waiting for the lock now, for diagnostics and tests.
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    fdn::http::AsyncMutex mutex_;
    T state_;
};

}  // namespace rediru
