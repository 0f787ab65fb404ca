// Worker pools, the Runtime that owns them, the hand-off of pool work from coroutines, and AsyncMutex.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime_impl.hpp"

namespace fdn::http {

namespace asio = boost::asio;

// ---- Thread roles ------------------------------------------------------------------------------------

namespace {
thread_local ThreadRole t_role = ThreadRole::other;
}  // namespace

ThreadRole current_thread_role() { return t_role; }

namespace detail {

void set_thread_role(ThreadRole role) { t_role = role; }

void refuse_io_thread(const char* what) {
    std::fprintf(stderr,
                 "%s called on an I/O thread of a Runtime: it blocks every connection of that thread; "
                 "hand it to try_run_blocking or run_outbound\n",
                 what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

// ---- WorkerPool --------------------------------------------------------------------------------------

struct WorkerPool::Impl {
    Impl(std::string n, ThreadRole r, PoolLimits l) : name(std::move(n)), role(r), limits(l) {
        limits.max_threads = std::max(1u, limits.max_threads);
        limits.keep_idle = std::min(limits.keep_idle, limits.max_threads);
    }

    std::string name;
    ThreadRole role;
    PoolLimits limits;

    mutable std::mutex mu;
    std::condition_variable work_cv;     // a job was queued, or closing
    std::condition_variable drained_cv;  // jobs reached 0
    std::condition_variable threads_cv;  // a thread ended
    std::deque<Job> queue;
    std::size_t jobs = 0;  // queued + running
    unsigned idle = 0;     // threads waiting for work
    bool stopping = false;
    bool closing = false;  // threads end once the queue is empty
    std::map<std::thread::id, std::thread> workers;
    std::vector<std::thread> ended;  // threads that left their loop, still to be joined

    void work();
    // With mu held; false when no thread could be started.
    bool start_thread();
    // Joins the threads that have ended; called without mu held.
    void join_ended();
};

bool WorkerPool::Impl::start_thread() {
    // A worker starts with the stop signals blocked whatever the thread that asked for it has: the
    // programs wait for them on a thread of their own, and one delivered to a worker would end the
    // process without its shutdown.
    sigset_t stops, before;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stops, s);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    struct Restore {
        sigset_t mask;
        ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    } restore{before};
    try {
        std::thread t([this] { work(); });
        auto id = t.get_id();
        workers.emplace(id, std::move(t));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void WorkerPool::Impl::join_ended() {
    std::vector<std::thread> done;
    {
        std::lock_guard lk(mu);
        done.swap(ended);
    }
    for (auto& t : done) t.join();
}

void WorkerPool::Impl::work() {
    detail::set_thread_role(role);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lk(mu);
    for (;;) {
        if (!queue.empty()) {
            Job job = std::move(queue.front());
            queue.pop_front();
            lk.unlock();
            job();
            job = nullptr;  // its captures go before the job counts as finished
            lk.lock();
            if (--jobs == 0) drained_cv.notify_all();
            continue;
        }
        if (closing) break;
        auto ready = [this] { return !queue.empty() || closing; };
        ++idle;
        bool retire = false;
        if (workers.size() > limits.keep_idle)
            retire = !work_cv.wait_for(lk, limits.idle_retire, ready) && workers.size() > limits.keep_idle;
        else
            work_cv.wait(lk, ready);
        --idle;
        if (retire) break;
    }
    // A thread cannot join itself: it joins those that ended before it and leaves itself to the next.
    std::vector<std::thread> earlier;
    earlier.swap(ended);
    ended.push_back(std::move(workers.extract(std::this_thread::get_id()).mapped()));
    threads_cv.notify_all();
    lk.unlock();
    for (auto& t : earlier) t.join();
}

WorkerPool::WorkerPool(std::string name, ThreadRole role, PoolLimits limits)
    : impl_(std::make_unique<Impl>(std::move(name), role, limits)) {}

WorkerPool::~WorkerPool() {
    auto& I = *impl_;
    {
        std::unique_lock lk(I.mu);
        I.stopping = true;
        I.drained_cv.wait(lk, [&] { return I.jobs == 0; });
        I.closing = true;
        I.work_cv.notify_all();
        I.threads_cv.wait(lk, [&] { return I.workers.empty(); });
    }
    I.join_ended();
}

bool WorkerPool::submit(Job& job) {
    auto& I = *impl_;
    {
        std::lock_guard lk(I.mu);
        if (I.stopping) return false;
        bool more = I.idle < I.queue.size() + 1 && I.workers.size() < I.limits.max_threads;
        if (more && !I.start_thread() && I.workers.empty()) return false;
        I.queue.push_back(std::move(job));
        ++I.jobs;
        I.work_cv.notify_one();
    }
    I.join_ended();
    return true;
}

void WorkerPool::begin_stop() {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
}

bool WorkerPool::stopping() const {
    std::lock_guard lk(impl_->mu);
    return impl_->stopping;
}

bool WorkerPool::wait_drained(std::chrono::milliseconds bound) {
    std::unique_lock lk(impl_->mu);
    return impl_->drained_cv.wait_for(lk, bound, [&] { return impl_->jobs == 0; });
}

std::size_t WorkerPool::jobs() const {
    std::lock_guard lk(impl_->mu);
    return impl_->jobs;
}

unsigned WorkerPool::threads() const {
    std::lock_guard lk(impl_->mu);
    return static_cast<unsigned>(impl_->workers.size());
}

const PoolLimits& WorkerPool::limits() const { return impl_->limits; }

// ---- Pools of an event loop --------------------------------------------------------------------------

namespace {

// Names the pools of the event loop it is registered with.
class Pools : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit Pools(asio::execution_context& context) : service(context) {}
    WorkerPool* blocking = nullptr;
    WorkerPool* outbound = nullptr;

private:
    void shutdown() override {}
};

asio::execution_context::id Pools::id;

// For coroutines on an event loop that no Runtime owns. Never destroyed, and without idle threads, so
// it holds nothing open at exit.
WorkerPool& fallback_pool(detail::PoolKind kind) {
    static auto* blocking = new WorkerPool("lw-blocking", ThreadRole::blocking, {.max_threads = 8, .keep_idle = 0});
    static auto* outbound = new WorkerPool("lw-outbound", ThreadRole::outbound, {.max_threads = 4, .keep_idle = 0});
    return kind == detail::PoolKind::blocking ? *blocking : *outbound;
}

WorkerPool& pool_for(const asio::any_io_executor& ex, detail::PoolKind kind) {
    auto& context = asio::query(ex, asio::execution::context);
    if (asio::has_service<Pools>(context)) {
        auto& pools = asio::use_service<Pools>(context);
        WorkerPool* pool = kind == detail::PoolKind::blocking ? pools.blocking : pools.outbound;
        if (pool) return *pool;
    }
    return fallback_pool(kind);
}

// One job on its way through a pool; resumes the waiting coroutine on its executor when done or
// refused. The tracked executor keeps the event loop from running out of work meanwhile.
template <class Handler, class Work>
struct PoolCall {
    std::move_only_function<void()> job;
    Handler handler;
    Work work;

    void finish(std::exception_ptr error, bool accepted) {
        asio::post(work, [h = std::move(handler), error, accepted]() mutable { std::move(h)(error, accepted); });
    }
};

}  // namespace

namespace detail {

void attach_pools(asio::execution_context& context, WorkerPool& blocking, WorkerPool& outbound) {
    auto& pools = asio::use_service<Pools>(context);
    pools.blocking = &blocking;
    pools.outbound = &outbound;
}

Task<bool> pool_stopping(PoolKind kind) { co_return pool_for(co_await asio::this_coro::executor, kind).stopping(); }

Task<bool> run_on_pool(PoolKind kind, std::move_only_function<void()> job) {
    auto ex = co_await asio::this_coro::executor;
    WorkerPool& pool = pool_for(ex, kind);
    auto todo = std::move(job);
    auto initiate = [&pool, &todo](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        using Call = PoolCall<decltype(handler), decltype(work)>;
        auto call = std::make_shared<Call>(Call{std::move(todo), std::move(handler), std::move(work)});
        WorkerPool::Job run = [call] {
            std::exception_ptr error;
            try {
                call->job();
            } catch (...) {
                error = std::current_exception();
            }
            call->job = nullptr;
            call->finish(error, true);
        };
        if (!pool.submit(run)) call->finish(nullptr, false);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, bool)>(
        initiate, asio::use_awaitable);
}

}  // namespace detail

Error runtime_stopping_error() {
    return Error("the service is stopping and takes no new work", 503, "runtime_stopping");
}

bool is_runtime_stopping(const Error& error) { return error.code == runtime_stopping_error().code; }

Task<void> run_blocking_void(std::function<void()> fn) {
    bool accepted = co_await detail::run_on_pool(detail::PoolKind::blocking, std::move(fn));
    if (!accepted) throw RuntimeStopping();
    co_return;
}

// ---- Runtime -----------------------------------------------------------------------------------------

Runtime::Impl::Impl(const RuntimeOptions& o)
    : options(o),
      blocking("lw-blocking", ThreadRole::blocking, o.blocking),
      outbound("lw-outbound", ThreadRole::outbound, o.outbound) {
    loops.reserve(o.io_threads);
    work.reserve(o.io_threads);
    for (unsigned i = 0; i < o.io_threads; ++i) {
        loops.push_back(std::make_unique<EventLoop>());
        // A loop makes the descriptors it waits with (epoll, its wake-up, its timers) when the first
        // timer or socket joins it. Made then, a shortage of descriptors would throw on an I/O thread
        // (a connection accepted onto a loop that has none yet) and end the process; made here, it
        // fails the Runtime's construction, where the owner can report it.
        (void)asio::steady_timer(*loops.back());
        work.emplace_back(loops.back()->get_executor());
    }
}

Runtime::Impl::~Impl() {
    work.clear();
    for (auto& loop : loops) loop->drop_pending();
}

Runtime::Runtime(unsigned threads) : Runtime(RuntimeOptions{.io_threads = threads}) {}

Runtime::Runtime(RuntimeOptions options) {
    unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    if (options.io_threads == 0) options.io_threads = std::max(2u, processors / 4);
    if (options.blocking.max_threads == 0) options.blocking.max_threads = std::max(8u, 2 * processors);
    impl_ = std::make_unique<Impl>(options);
    for (auto& loop : impl_->loops) {
        detail::attach_pools(*loop, impl_->blocking, impl_->outbound);
        impl_->threads.emplace_back([io = loop.get()] {
            detail::set_thread_role(ThreadRole::io);
            pthread_setname_np(pthread_self(), "lw-io");
            io->run();
        });
    }
}

Runtime::~Runtime() {
    stop();
    if (impl_->abandoned && (impl_->blocking.jobs() != 0 || impl_->outbound.jobs() != 0)) {
        // Jobs still running may write into coroutine frames the event loop owns: leave it all be.
        auto* kept = impl_.release();
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(kept);
#else
        (void)kept;
#endif
    }
}

unsigned Runtime::threads() const { return impl_->options.io_threads; }

unsigned Runtime::loop_descriptors() const { return 3 * impl_->options.io_threads; }

asio::any_io_executor Runtime::executor() { return impl_->pick_loop().get_executor(); }

WorkerPool& Runtime::blocking_pool() { return impl_->blocking; }
WorkerPool& Runtime::outbound_pool() { return impl_->outbound; }

void Runtime::begin_stop() {
    impl_->blocking.begin_stop();
    impl_->outbound.begin_stop();
}

bool Runtime::stopping() const { return impl_->blocking.stopping(); }

bool Runtime::drain(std::chrono::milliseconds bound) {
    begin_stop();
    auto deadline = std::chrono::steady_clock::now() + bound;
    bool blocking_done = impl_->blocking.wait_drained(bound);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool outbound_done = impl_->outbound.wait_drained(std::max(left, std::chrono::milliseconds(0)));
    return blocking_done && outbound_done;
}

void Runtime::stop() {
    std::lock_guard lk(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    if (!drain(impl_->options.stop_wait)) {
        impl_->abandoned = true;
        std::fprintf(stderr, "runtime stopped with %zu blocking and %zu outbound job(s) still running\n",
                     impl_->blocking.jobs(), impl_->outbound.jobs());
    }
    impl_->work.clear();
    for (auto& loop : impl_->loops) loop->stop();
    for (auto& t : impl_->threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    impl_->threads.clear();
}

// ---- AsyncMutex --------------------------------------------------------------------------------------

// A waiting coroutine's place in the queue. It lives in the coroutine's frame and the waiting
// coroutine awaits one operation, a wait on `wake`, which stands for the deadline too (a plain lock
// waits until the end of time): the deadline passing ends the wait, and so does a releasing holder,
// who marks the waiter granted and cancels the wait. The wait is started and cancelled only under
// the mutex's lock, so a hand-off never comes before the wait it is meant to end.
//
// The wait belongs to the coroutine's event loop. A loop that ends abandons it: the coroutine never
// resumes and is destroyed in its own time, while the frames around it go in any order. A waiter
// granted the lock meanwhile passes it on as its frame goes, and one still queued leaves the queue
// then: it is never freed while a holder could reach it, and a cancel that finds its wait gone is
// harmless (unlike a message sent into a channel whose loop has dropped its receivers).
struct AsyncMutex::Waiter {
    Waiter(AsyncMutex& m, const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline)
        : mutex(m), wake(ex, deadline) {}
    // Takes the lock when it is free, else queues and waits until handed the lock, until the
    // deadline or until the caller cancels; the wait's error code.
    Task<boost::system::error_code> wait();
    // After the wait: true when the lock is the waiter's; otherwise it has left the queue.
    bool settle();
    ~Waiter() {
        std::lock_guard lk(mutex.mu_);
        if (queued) {
            mutex.queue_.erase(std::find(mutex.queue_.begin(), mutex.queue_.end(), this));
        } else if (granted && !taken) {
            mutex.hand_on();
        }
    }

    AsyncMutex& mutex;
    asio::steady_timer wake;
    // Under mutex.mu_:
    bool queued = false;
    bool granted = false;  // the lock was handed to this waiter
    bool taken = false;    // its coroutine resumed holding it
};

AsyncMutex::~AsyncMutex() {
    // Coroutines still waiting here would wake into a freed mutex: that is a fault in the owner.
    std::lock_guard lk(mu_);
    if (!queue_.empty()) {
        std::fprintf(stderr, "AsyncMutex destroyed with %zu coroutine(s) waiting for it\n", queue_.size());
        std::abort();
    }
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

Task<boost::system::error_code> AsyncMutex::Waiter::wait() {
    auto initiate = [this](auto handler) {
        std::lock_guard lk(mutex.mu_);
        if (!mutex.locked_) {
            mutex.locked_ = true;
            granted = true;
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
            return;
        }
        mutex.queue_.push_back(this);
        queued = true;
        wake.async_wait(std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token);
    co_return ec;
}

bool AsyncMutex::Waiter::settle() {
    std::lock_guard lk(mutex.mu_);
    if (granted) {
        taken = true;
        return true;
    }
    if (queued) {
        mutex.queue_.erase(std::find(mutex.queue_.begin(), mutex.queue_.end(), this));
        queued = false;
    }
    return false;
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    Waiter waiter(*this, co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    const auto ec = co_await waiter.wait();
    // Only a cancel of the caller's own ends this wait without the lock.
    if (!waiter.settle()) throw boost::system::system_error(ec ? ec : asio::error::operation_aborted);
    co_return Guard(this);
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_until(std::chrono::steady_clock::time_point deadline) {
    if (auto guard = try_lock()) co_return std::move(*guard);
    Waiter waiter(*this, co_await asio::this_coro::executor, deadline);
    const auto ec = co_await waiter.wait();
    if (waiter.settle()) co_return Guard(this);
    // The deadline ends the wait without an error; a cancel of the caller's own with one.
    if (ec) throw boost::system::system_error(ec);
    co_return std::nullopt;
}

void AsyncMutex::release() {
    std::lock_guard lk(mu_);
    hand_on();
}

void AsyncMutex::hand_on() {
    if (queue_.empty()) {
        locked_ = false;
        return;
    }
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->queued = false;
    next->granted = true;
    // Ends the waiter's wait through its own event loop, never inline; a wait its loop has abandoned
    // is no longer there to end, and that waiter passes the lock on as its frame goes.
    next->wake.cancel();
}

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lk(mu_);
    return queue_.size();
}

bool AsyncMutex::locked() const {
    std::lock_guard lk(mu_);
    return locked_;
}

}  // namespace fdn::http
