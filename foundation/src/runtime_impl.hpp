#pragma once
// The parts of a Runtime that the server code inside foundation reaches into.
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "foundation/executors.hpp"

namespace fdn::http {

struct Runtime::Impl {
    explicit Impl(const RuntimeOptions& o);

    RuntimeOptions options;
    WorkerPool blocking;
    WorkerPool outbound;
    // Declared after the pools so that it goes first: destroying it destroys the coroutines it still
    // holds, and none of them may be waiting on a pool by then.
    boost::asio::io_context ioc;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::mutex stop_mu;
    bool stopped = false;
    bool abandoned = false;  // pool jobs outlived the stop wait
};

namespace detail {

void set_thread_role(ThreadRole role);
// Makes coroutines that run on `context` hand their pool work to these pools.
void attach_pools(boost::asio::execution_context& context, WorkerPool& blocking, WorkerPool& outbound);

}  // namespace detail

}  // namespace fdn::http
