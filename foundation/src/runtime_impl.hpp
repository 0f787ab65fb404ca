#pragma once
// The parts of a Runtime that the server code inside foundation reaches into.
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/executors.hpp"

namespace fdn::http {

// An event loop run by one thread (other threads still post to it, so it keeps its locks), which can
// drop what it holds before it is freed: a coroutine on one loop may hold objects of another (a
// server's acceptor, its table of connections), so every loop drops its coroutines before any is freed.
class EventLoop : public boost::asio::io_context {
public:
    EventLoop() : io_context(1) {}
    // Destroys the handlers and coroutines still queued or waiting; the loop must not be running.
    void drop_pending() { shutdown(); }
};

struct Runtime::Impl {
    explicit Impl(const RuntimeOptions& o);
    ~Impl();

    RuntimeOptions options;
    WorkerPool blocking;
    WorkerPool outbound;
    // One event loop per I/O thread, each run by its thread alone: a connection lives on one loop, so
    // its work never waits for a lock that the other threads take, nor wakes another thread.
    // Declared after the pools so that they go first: destroying them destroys the coroutines they
    // still hold, and none of them may be waiting on a pool by then.
    std::vector<std::unique_ptr<EventLoop>> loops;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::atomic<std::size_t> next_loop{0};
    std::vector<std::thread> threads;
    std::mutex stop_mu;
    bool stopped = false;
    bool abandoned = false;  // pool jobs outlived the stop wait

    // The loops in turn, for spreading connections and coroutines over the threads.
    boost::asio::io_context& pick_loop() {
        return *loops[next_loop.fetch_add(1, std::memory_order_relaxed) % loops.size()];
    }
    // The I/O threads have been stopped: nothing posted to a loop runs any more.
    bool halted() const { return loops.front()->stopped(); }
};

namespace detail {

void set_thread_role(ThreadRole role);
// Makes coroutines that run on `context` hand their pool work to these pools.
void attach_pools(boost::asio::execution_context& context, WorkerPool& blocking, WorkerPool& outbound);

}  // namespace detail

}  // namespace fdn::http
