#pragma once
// How the server reads a request out of the bytes of its connection, apart from the connection: the
// parser as the server sets it up, the body held in room taken as its bytes arrive, the steps of
// reading a body, and the room that all bodies in progress share. The server drives these with its
// socket; nothing here waits, reads the clock or touches a socket, so each piece can be driven alone.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#include "foundation/http_server.hpp"

namespace fdn::http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// The fields of a request's and its reply's Beast messages take their memory from the connection, and
// from the heap only past kFieldMemory bytes: a header costs no allocation per field.
inline constexpr std::size_t kFieldMemory = 2048;
using FieldAlloc = std::pmr::polymorphic_allocator<char>;
using Fields = bhttp::basic_fields<FieldAlloc>;

// Room for a body starts here when its first bytes arrive, then grows fourfold as it fills (few sizes,
// so that few freed blocks of other sizes stay behind in the allocator).
inline constexpr std::size_t kFirstRoom = 64 * 1024;
// A streamed body is handed on in pieces of at most this size.
inline constexpr std::size_t kStreamPiece = 256 * 1024;

// A request body as the parser fills it: never past the room that its connection took from the
// server's body memory, and never reserved ahead on the word of a Content-Length. The parser leaves
// what does not fit in the connection's buffer, and `wanted` says that bytes are waiting for room.
struct HeldBody {
    struct value_type {
        std::string bytes;
        std::size_t room = 0;
        bool wanted = false;
    };
    class reader {
    public:
        template <bool isRequest, class F>
        reader(bhttp::header<isRequest, F>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t taken = 0;
            for (auto piece : beast::buffers_range_ref(buffers)) {
                std::size_t n = std::min(piece.size(), body_.room - body_.bytes.size());
                body_.bytes.append(static_cast<const char*>(piece.data()), n);
                taken += n;
                if (n < piece.size()) {
                    body_.wanted = true;
                    break;
                }
            }
            return taken;
        }
        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = bhttp::request_parser<HeldBody, FieldAlloc>;
using RequestMessage = bhttp::request<HeldBody, Fields>;

// A fresh request's parser: the header bounded, the body unbounded until a route reads it with its own
// limit (Parser::body_limit then).
void prepare_parser(Parser& parser, std::size_t header_limit);

// Parses what `buffer` holds into the request's header, counting in `taken` the header bytes taken so
// far: need_more when more must come from the connection, header_limit once the header (what was taken
// and what waits) reaches `limit`. The parser bounds only the part of a header that one call sees, so
// a header that arrives in pieces is bounded here as a whole.
beast::error_code put_header(Parser& parser, beast::flat_buffer& buffer, std::size_t& taken, std::size_t limit);

// The request as handlers see it.
Request to_request(const RequestMessage& msg, const std::string& remote);

// The reply to a header that cannot be read, or nothing when the connection just ends (it closed, or
// its header was cut short) or the failure is not the parser's.
std::optional<Response> header_refusal(const beast::error_code& ec);

// The reply to a request whose body is framed by transfer codings the server cannot undo, or nothing
// when it has no Transfer-Encoding or names only "chunked" (in one field or across several). The
// parser undoes "chunked" wherever it comes last, and reads a body without it by its Content-Length
// or as none at all, so a handler would be given a body still coded, or the body's bytes would be read
// as the next request: "chunked" anywhere but last (or twice), or a field that names no coding, is
// 400; any other coding is 501. Either way the connection ends, since where the body ends is unknown.
std::optional<Response> transfer_coding_refusal(const RequestMessage& msg);

// The most room a body may take: its length when it has one, else the limit it is read within; at most
// one piece when it is streamed.
std::size_t body_cap(const boost::optional<std::uint64_t>& length, std::size_t limit, bool streamed);
// The room a body grows to from `room` when bytes wait for it: kFirstRoom at first, then four times as much,
// never past `cap`.
std::size_t next_room(std::size_t room, std::size_t cap);

// What reading a body does next.
enum class BodyStep {
    read,       // bring more bytes from the connection
    grow,       // bytes wait that the room cannot hold: take room up to next_room
    flush,      // a streamed body's piece is full or the body has ended: hand it on, then empty it
    too_large,  // bytes wait past the whole room a body may have
    done,
};
// Decides from the parser's state and the held body; takes back the held body's `wanted`.
BodyStep next_body_step(bool parser_done, HeldBody::value_type& held, std::size_t cap, bool streamed);

// The memory that request bodies may hold at once, shared by all connections. A body takes room only
// for bytes that have arrived. Taking room never blocks: a body that finds none is told to wait and
// asks again later. While it waits, room comes back from bodies that hold it without going on:
//  - a body that has fallen `slow_after` behind `min_rate` (from its start: brought nothing for that
//    long) while its bytes were awaited, whether they still are or it then began to wait for room,
//    gives its room up to any waiting body that had kept up, and
//  - a body whose bytes have been awaited `slow_after` longer in all than those of a waiting body that
//    had kept up gives its room up to it, the longest awaited first: a body whose bytes come at once
//    is never kept out by bodies that trickle, however far above `min_rate` they keep, and
//  - the waiting body nearest to its end (the one that has least left, of equal ones the older) among
//    those that had kept up takes the room of waiting bodies further from theirs, so that bodies that
//    all grow together do not all wait until they fail: the nearer ones finish.
// Time that a body spends waiting for room, or being handed on, does not count against it.
// A body that gives its room up is told so (Claim::displaced, and `on_displaced` while it is read)
// and must let go of its bytes; the room it gives back is kept for the body that it was given to.
// Every member is safe to call from any thread; `now` is the caller's reading of the steady clock.
class BodyMemory {
public:
    enum class Phase : unsigned char { busy, reading, waiting };
    class Claim;
    // Called, on whatever thread displaced the body, when a body that is being read gives its room up.
    using DisplacedHandler = std::function<void(const std::shared_ptr<Claim>&)>;

    // One body in progress.
    class Claim : public std::enable_shared_from_this<Claim> {
    public:
        bool displaced() const { return displaced_.load(std::memory_order_acquire); }
        // For the owner's own use on the body's own thread: a read of the connection is pending.
        bool in_read = false;

    private:
        friend class BodyMemory;
        std::uint64_t order_ = 0;
        std::uint64_t remaining_ = 0;  // bytes at most still to come: its place among waiting bodies
        std::size_t held_ = 0;         // room taken
        std::size_t reserved_ = 0;     // room given back for this body by those it displaced
        std::size_t awaited_ = 0;      // room of displaced bodies that is not given back yet
        Phase phase_ = Phase::busy;
        bool slow_waiter_ = false;     // waiting, and was behind when it began to
        Clock::time_point credit_until_{};  // slow once the clock passes this while it is read
        Clock::time_point paused_at_{};     // when it last stopped being read
        Clock::time_point read_since_{};    // when its current read began
        Clock::duration read_time_{};       // how long its bytes were awaited, reads ended so far
        bool gone_ = false;
        std::atomic<bool> displaced_{false};
        std::weak_ptr<Claim> displaced_for_;
        DisplacedHandler on_displaced_;
    };

    enum class Grant { taken, wait, refused };

    BodyMemory(std::size_t bound, std::uint64_t min_rate, Clock::duration slow_after);
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    std::size_t bound() const { return bound_; }
    std::size_t held() const;

    // A body that starts being read, with at most `remaining` bytes to come.
    std::shared_ptr<Claim> enter(std::uint64_t remaining, Clock::time_point now, DisplacedHandler on_displaced);
    // The body has ended (or was refused): its room goes back, kept for the body it was displaced for.
    // The caller has freed its bytes first.
    void leave(Claim& claim);

    // `more` bytes of room for bytes that the body already has in hand. `refused` when it never can
    // have them (more than the whole bound, or the body was displaced), or when there is none now
    // and `may_wait` is false; `wait` when it may ask again. Asking puts a body among the waiting ones.
    Grant take(Claim& claim, std::size_t more, Clock::time_point now, bool may_wait);
    // The body's connection is waited on for bytes.
    void reading(Claim& claim, Clock::time_point now);
    // `n` bytes of the body came; the body is no longer read (until reading() again).
    void received(Claim& claim, std::size_t n, Clock::time_point now);
    // The body is neither read nor waiting (handed on, or given up waiting).
    void busy(Claim& claim, Clock::time_point now);

    // Whether the counts agree with the bodies in progress (for tests and fuzzing).
    bool consistent() const;

private:
    using ReaderKey = std::tuple<Clock::time_point, std::uint64_t, Claim*>;
    using WaiterKey = std::tuple<std::uint64_t, std::uint64_t, Claim*>;
    static ReaderKey reader_key(const Claim& c) { return {c.credit_until_, c.order_, const_cast<Claim*>(&c)}; }
    static WaiterKey waiter_key(const Claim& c) { return {c.remaining_, c.order_, const_cast<Claim*>(&c)}; }
    void set_phase(Claim& c, Phase phase, Clock::time_point now);
    void drop_reservation(Claim& c);
    // Picks bodies whose room makes up `shortfall` for `c` and marks them displaced; false (nothing
    // marked) when they cannot.
    bool displace_for(Claim& c, std::size_t shortfall, Clock::time_point now,
                      std::vector<std::shared_ptr<Claim>>& displaced);
    bool slow(const Claim& c, Clock::time_point now) const;
    // How long the body's bytes have been awaited in all, its current read included.
    static Clock::duration awaited(const Claim& c, Clock::time_point now);

    const std::size_t bound_;
    const std::uint64_t min_rate_;
    const Clock::duration slow_after_;
    mutable std::mutex mu_;
    std::size_t held_ = 0;
    std::size_t reserved_ = 0;
    std::size_t untrimmed_ = 0;
    std::uint64_t next_order_ = 0;
    std::set<Claim*> claims_;
    std::set<ReaderKey> readers_;  // by credit, the most behind first
    std::set<WaiterKey> waiters_;  // those that kept up, by what is left, the nearest to its end first
    std::set<ReaderKey> slow_waiters_;  // those that had fallen behind, the furthest behind first
};

}  // namespace fdn::http::detail
