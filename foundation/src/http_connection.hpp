#pragma once
// A connection of the HTTP server as the server and the request body it reads share it: its socket and
// the timer that bounds each wait on its peer.
#include <algorithm>
#include <array>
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
    // `window`: how far back a pace is judged.
    Connection(Socket s, Clock::duration tick, Clock::duration window)
        : socket(std::move(s)),
          timer_(socket.get_executor()),
          tick_(tick),
          slot_(std::max<Clock::duration>(window / kPaceSlots, std::chrono::milliseconds(1))) {}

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

    // Newcomer: let in past the connections' share for settled clients while none of them could give way.
    // Judged after a short grace until a settled connection ends and it takes that one's place. Changed
    // under the server's lock.
    std::atomic<bool> newcomer{false};
    // A newcomer whose header came whole while fewer newcomers than their bound kept their grace: but for
    // its headers, it is judged as a settled connection. Changed under the server's lock.
    std::atomic<bool> kept_grace{false};
    // Its request's handler holds it until the reply is written (Request::hold_until_answered), and
    // whether the shutdown has closed it past its bound (no hold taken after that). Under the server's
    // lock.
    bool answer_held = false;
    bool cut = false;

    // What the connection waits on begins `at`: a request at its first byte, the wait for one (the
    // connection's opening, or the end of the last reply), or a reply. Its pace counts from there.
    // Written on the connection's loop only; read from any thread by whoever judges its pace.
    void begin_progress(Clock::time_point at) {
        // The start first, then the counts: a reader that sees a count cleared sees the new start.
        progress_since_ = at.time_since_epoch().count();
        body_since_ = 0;
        progress_bytes_ = 0;
        for (auto& slot : recent_) slot = 0;
    }
    // The request's body has begun to come: from here its pace is judged from its own first byte.
    void begin_body(Clock::time_point at) {
        if (body_since_.load() == 0) body_since_ = std::max<Clock::rep>(at.time_since_epoch().count(), 1);
    }
    void add_progress(std::size_t bytes) {
        if (bytes == 0) return;
        progress_bytes_ += bytes;
        const auto now = Clock::now();
        const std::uint64_t index = slot_index(now, Clock::time_point(Clock::duration(progress_since_.load())));
        auto& slot = recent_[index % kPaceSlots];
        const std::uint64_t held = slot.load();
        const std::uint64_t count = (held >> 32) == index ? (held & kSlotBytes) : 0;
        slot = (index << 32) | std::min<std::uint64_t>(count + bytes, kSlotBytes);
    }
    // The bytes its peer sent for the current request (or took of the reply) so far.
    std::uint64_t progress_bytes() const { return progress_bytes_; }
    Clock::duration progress_age(Clock::time_point now) const {
        return now - Clock::time_point(Clock::duration(progress_since_.load()));
    }
    // Whether what it waits on, once past its grace (`grace` from its start, or `body_grace` from its
    // body's first byte if that ends sooner), brought fewer than `floor` bytes a second over the last
    // window (each slot an eighth of it), or since its body began if that is later. False while the wait
    // changes under the reader.
    bool below_floor(Clock::time_point now, std::uint64_t floor, Clock::duration grace, Clock::duration body_grace) const {
        const Clock::rep since = progress_since_.load();
        const Clock::rep body = body_since_.load();
        const auto start = Clock::time_point(Clock::duration(since));
        auto judged_from = start + grace;
        auto from = start;
        if (body != 0) {
            from = std::max(start, Clock::time_point(Clock::duration(body)));
            judged_from = std::min(judged_from, from + body_grace);
        }
        if (now < judged_from) return false;
        const std::uint64_t index = slot_index(now, start);
        const std::uint64_t first =
            std::max(index >= kPaceSlots - 1 ? index - (kPaceSlots - 1) : 0, slot_index(from, start));
        std::uint64_t bytes = 0;
        for (const auto& slot : recent_) {
            const std::uint64_t held = slot.load();
            const std::uint64_t at = held >> 32;
            if (at >= first && at <= index) bytes += held & kSlotBytes;
        }
        if (progress_since_.load() != since) return false;
        const Clock::duration span = now - std::max(from, start + slot_ * static_cast<Clock::rep>(first));
        // bytes < floor × span: compared in floating point, as the product of a byte count and
        // nanoseconds would overflow.
        return static_cast<long double>(bytes) * 1e9L <
               static_cast<long double>(floor) * static_cast<long double>(std::chrono::nanoseconds(span).count());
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
    std::uint64_t slot_index(Clock::time_point now, Clock::time_point start) const {
        return now <= start ? 0 : static_cast<std::uint64_t>((now - start) / slot_);
    }

    static constexpr std::size_t kPaceSlots = 8;
    static constexpr std::uint64_t kSlotBytes = 0xffffffffu;
    const Clock::duration slot_;
    std::atomic<std::uint64_t> progress_bytes_{0};
    std::atomic<Clock::rep> progress_since_{0};
    std::atomic<Clock::rep> body_since_{0};  // 0: no byte of a body yet
    // The bytes of the last few slots of the wait, each as its slot's index (high half) and its bytes.
    std::array<std::atomic<std::uint64_t>, kPaceSlots> recent_{};
};

// Who gives way under pressure: a connection that waits on its peer and, past its grace, keeps below
// the floor. A wait for a request that has not begun (a kept-alive connection between requests, or one
// that has sent nothing yet) has nothing to keep pace with: it may go once it is `idle_after` old. A
// connection the server is at work on never goes. A newcomer is judged after `newcomer_grace`, but for
// one that kept its grace: once its header has come whole, its request is judged as a settled one's,
// so that a body that starts late or a reply taken slowly is not cut for having come in past the
// settled share.
struct PaceRule {
    std::uint64_t floor = 500;          // bytes a second
    Clock::duration grace{};            // of a request, a body's first byte, a reply
    Clock::duration body_grace{};       // of a body from its first byte
    Clock::duration newcomer_grace{};
    Clock::duration idle_after{};

    bool gives_way(const Connection& c, Clock::time_point now) const {
        const PeerWait waiting = c.waiting;
        if (waiting == PeerWait::none) return false;
        if (waiting == PeerWait::request && c.progress_bytes() == 0) return c.progress_age(now) >= idle_after;
        if (c.newcomer && !(c.kept_grace && waiting != PeerWait::request))
            return c.below_floor(now, floor, newcomer_grace, newcomer_grace);
        return c.below_floor(now, floor, grace, body_grace);
    }
};

}  // namespace fdn::http::detail
