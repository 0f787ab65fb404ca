#pragma once
// A connection of the HTTP server as the server and the request body it reads share it: its socket and
// the timer that bounds each wait on its peer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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

// What a connection waits for from its peer, if anything: only such a connection can be asked to give
// way to another client, as its peer is what it waits on.
enum class PeerWait : std::uint8_t {
    none,     // the server is at work on the request (its handler, room for its body)
    request,  // the next request, or the rest of its header
    body,     // the next bytes of a body that a handler reads
    reply,    // the peer to take the reply, or to end after it
};

// Why a connection was asked to give way: what another client needed and could not have.
enum class GiveWay : std::uint8_t { none, connection, body_place };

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
    // What it waits for from its peer, set on its loop; read by whoever looks for a connection to end.
    std::atomic<PeerWait> waiting{PeerWait::none};
    // Asked to give way and not yet gone (or found to have moved on): not asked again meanwhile.
    std::atomic<bool> giving_way{false};
    // Why, once the request's body read has been told: its read then fails with that cause.
    GiveWay gave_way = GiveWay::none;

    // What the connection waits on begins `at`: a request at its first byte, the wait for one (the
    // connection's opening, or the end of the last reply), or a reply. Its progress counts from there.
    void begin_progress(Clock::time_point at) {
        progress_bytes_ = 0;
        progress_since_ = at.time_since_epoch().count();
    }
    void add_progress(std::size_t bytes) { progress_bytes_ += bytes; }
    // The bytes its peer sent for the current request and how long that has taken, as of `now`.
    std::uint64_t progress_bytes() const { return progress_bytes_; }
    Clock::duration progress_age(Clock::time_point now) const {
        return now - Clock::time_point(Clock::duration(progress_since_.load()));
    }

    // On its own loop: ends what it waits for from its peer, for `why`. A wait for a body's bytes fails
    // with the cause, so that its handler answers it; any other wait on the peer ends the connection.
    // One that has moved on meanwhile (the server is at work on its request) is left as it is.
    void give_way(GiveWay why) {
        asio::post(socket.get_executor(), [self = shared_from_this(), why] {
            switch (self->waiting.load()) {
                case PeerWait::none:
                    self->giving_way = false;
                    return;
                case PeerWait::body: {
                    self->gave_way = why;
                    beast::error_code ec;
                    self->socket.cancel(ec);
                    return;
                }
                case PeerWait::request:
                case PeerWait::reply:
                    self->close();
                    return;
            }
        });
    }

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
    std::atomic<std::uint64_t> progress_bytes_{0};
    std::atomic<Clock::rep> progress_since_{0};
};

// Whether `a` makes less progress than `b`: fewer bytes a second over its current request, or as few
// and waiting longer.
struct Progress {
    std::uint64_t bytes = 0;
    Clock::duration age{};
};
inline Progress progress_of(const Connection& c, Clock::time_point now) {
    return {c.progress_bytes(), std::max(c.progress_age(now), Clock::duration(1))};
}
inline bool slower(const Progress& a, const Progress& b) {
    // Compared as products, in floating point: byte counts times nanoseconds would overflow.
    const long double left = static_cast<long double>(a.bytes) * static_cast<long double>(b.age.count());
    const long double right = static_cast<long double>(b.bytes) * static_cast<long double>(a.age.count());
    return left < right || (left == right && a.age > b.age);
}

// Of `candidates`, the `count` that make the least progress, slowest first.
inline std::vector<std::shared_ptr<Connection>> slowest(std::vector<std::shared_ptr<Connection>> candidates,
                                                        std::size_t count, Clock::time_point now) {
    std::vector<std::pair<Progress, std::shared_ptr<Connection>>> ranked;
    ranked.reserve(candidates.size());
    for (auto& c : candidates) ranked.emplace_back(progress_of(*c, now), std::move(c));
    count = std::min(count, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(count), ranked.end(),
                      [](const auto& a, const auto& b) { return slower(a.first, b.first); });
    std::vector<std::shared_ptr<Connection>> picked;
    for (std::size_t i = 0; i < count; ++i) picked.push_back(std::move(ranked[i].second));
    return picked;
}


}  // namespace fdn::http::detail
