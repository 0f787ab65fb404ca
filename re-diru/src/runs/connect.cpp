/*
 * Probes a TCP port by racing a resolve-and-connect attempt against a timer. The attempt reports
 * network errors as values rather than exceptions, so its failure ends the race just as a
 * connection does, and whichever side finishes first cancels the other.
 */
#include "runs/connect.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rediru {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kTupled = asio::as_tuple(asio::use_awaitable);

fdn::http::Task<fdn::Result<>> attempt(std::string host, std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, addresses] = co_await resolver.async_resolve(host, std::to_string(port), kTupled);
    if (resolve_error) co_return fdn::fail(resolve_error.message());
    if (addresses.empty()) co_return fdn::fail("could not resolve to any address");
    // Holds the latest refusal. The list is known not to be empty, so it is set whenever the loop
    // runs out.
    boost::system::error_code last;
    for (const auto& address : addresses) {
        // Each address gets a fresh socket, so a failed attempt leaves no state behind for the
        // next.
        tcp::socket socket(executor);
        auto [connect_error] = co_await socket.async_connect(address.endpoint(), kTupled);
        if (!connect_error) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return fdn::Result<>{};
        }
        last = connect_error;
    }
    co_return fdn::fail(last.message());
}

}  // namespace

fdn::http::Task<fdn::Result<>> connect_tcp(std::string host, std::uint16_t port, std::chrono::milliseconds deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    // Index 1 means the timer won. It was started before the attempt, so name resolution uses up
    // the same deadline as the connections.
    auto first = co_await (attempt(std::move(host), port) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return fdn::fail("no connection within " + std::to_string(deadline.count()) + " ms");
    co_return std::get<0>(std::move(first));
}

}  // namespace rediru
