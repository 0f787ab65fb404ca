#pragma once
// Runs a coroutine to its end on an event loop of its own, for tests that call the service's
// coroutines in-process; an exception it ends with is thrown again here.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace rediru::testing {

template <class T>
T run_task(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

}  // namespace rediru::testing
