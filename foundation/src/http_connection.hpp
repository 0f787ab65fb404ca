#pragma once
// A connection of the HTTP server as the server and the request body it reads share it: its socket and
// the timer that bounds each wait on its peer.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "http_framing.hpp"

namespace fdn::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How often a wait for room (a connection's, a body's memory or disk) looks again.
inline constexpr auto kRoomPoll = std::chrono::milliseconds(20);

using Clock = std::chrono::steady_clock;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

inline std::string buffer_failure(const beast::error_code& ec) {
    return "Failed to buffer the request body: " + ec.message();
}

// A connection's socket, which closes when the bound on its current wait passes.
//
// Setting a bound is only a clock read, as it happens several times per request: the connection's
// one timer is armed at most `tick` (the shortest bound) ahead, so a bound set later never ends
// before the timer fires; when it fires early it is armed again, and only a bound shorter than the
// tick (the linger after a refusal) re-arms it at once.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Socket s, Clock::duration tick) : socket(std::move(s)), timer_(socket.get_executor()), tick_(tick) {}

    Socket socket;
    std::uint64_t id = 0;
    // The header of the reply being written; its capacity is kept from one reply to the next.
    std::string reply_head;
    // Where the fields of the request at hand and of its reply live.
    std::array<std::byte, kFieldMemory> field_memory;
    // No request in progress: waiting for one or reading its header. Set on the connection's loop,
    // read by the accept loop and shutdown to pick connections that may be closed.
    std::atomic<bool> idle{false};

    void expires_after(Clock::duration bound) {
        auto now = Clock::now();
        deadline_ = now + bound;
        if (deadline_ < armed_) arm(now);
    }
    void expires_never() { deadline_ = Clock::time_point::max(); }
    // For the end of the connection: the timer lets go of it.
    void stop_timer() {
        ended_ = true;
        timer_.cancel();
    }

    void close() {
        beast::error_code ec;
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
    }

private:
    void arm(Clock::time_point now) {
        if (ended_) return;
        armed_ = std::min(deadline_, now + tick_);
        timer_.expires_at(armed_);
        // A wait that this one replaces may already be on its way: the round tells it apart.
        timer_.async_wait([self = shared_from_this(), round = ++round_](const beast::error_code& ec) {
            if (!ec && round == self->round_) self->fired();
        });
    }
    void fired() {
        armed_ = Clock::time_point::max();
        auto now = Clock::now();
        if (now >= deadline_)
            close();
        else
            arm(now);
    }

    Timer timer_;
    Clock::duration tick_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();  // when the pending wait ends
    std::uint64_t round_ = 0;
    bool ended_ = false;
};


}  // namespace fdn::http::detail
