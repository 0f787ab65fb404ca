#pragma once
// How the server reads a request out of the bytes of its connection, apart from the connection: the
// parser as the server sets it up, the body held in room taken as its bytes arrive, the steps of
// reading a body, and the memory and disk that all bodies in progress share. The server drives these with its
// socket; nothing here waits, reads the clock or touches a socket, so each piece can be driven alone.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
// A body read whole is held in memory up to this size; past it, or when it has to wait for its client,
// its bytes go to its spool file in pieces of at most this size as they arrive, and come back whole
// when its handler reads it.
inline constexpr std::size_t kHeldPiece = 64 * 1024;
// A body that has handed nothing on yet (so holds no file) and holds at most this much when it has to
// wait for its client keeps it in memory meanwhile, within BodyMemory's bound for waiting bodies,
// rather than open a file for it: a small body sent in pieces takes no descriptor but its connection.
inline constexpr std::size_t kWaitingPiece = 4 * 1024;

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

// Parses what `buffer` holds into the request's body, counting in `taken` the body's bytes (framing
// included) taken so far; need_more when more must come from the connection. Beast's parser asserts,
// where assertions are on, when a chunked body whose first chunk is its last ("0\r\n") has brought
// exactly one byte more, though it reads those bytes right: those four bytes wait for a fifth, which
// such a body always sends ("0\r\n\r\n"). Any other body is parsed as it comes.
beast::error_code put_body(Parser& parser, beast::flat_buffer& buffer, std::uint64_t& taken);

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
// 400; any other coding is 501; any Transfer-Encoding in an HTTP/1.0 request is 400. Either way the
// connection ends, since where the body ends is unknown.
std::optional<Response> transfer_coding_refusal(const RequestMessage& msg);

// The most room a body's piece may take: its length when it has one, else the limit it is read within,
// and at most `piece`.
std::size_t body_cap(const boost::optional<std::uint64_t>& length, std::size_t limit, std::size_t piece);
// The room a body grows to from `room` when bytes wait for it: kFirstRoom at first, then four times as much,
// never past `cap`.
std::size_t next_room(std::size_t room, std::size_t cap);

// What reading a body does next.
enum class BodyStep {
    read,       // bring more bytes from the connection
    grow,       // bytes wait that the room cannot hold: take room up to next_room
    flush,      // the piece is full or the body has ended: hand it on (or spool it), then empty it
    done,
};
// Decides from the parser's state and the held body; takes back the held body's `wanted`. A body past
// its limit is the parser's to refuse (Parser::body_limit).
BodyStep next_body_step(bool parser_done, HeldBody::value_type& held, std::size_t cap);

// The memory that request bodies hold at once and the disk that their spooled parts take, each bounded
// in sum over all connections. A body takes memory for its piece as bytes arrive (and for its whole
// length only once all of it has come and its handler reads it back), and disk as it writes its
// spooled bytes. A body still arriving gives its piece's memory back before it waits for its client,
// so it holds memory only while bytes are there to take, at the server's pace (a small piece of a body
// that holds no file may be kept while it waits, within a sixteenth of the bound in sum); those
// pieces may fill only half the memory. Nothing is ever taken back from a body that holds it: a body that finds no
// room is told to wait and asks again later, and the server bounds that wait.
// Every member is safe to call from any thread.
class BodyMemory {
public:
    // One body in progress.
    class Claim {
    private:
        friend class BodyMemory;
        std::size_t held_ = 0;
        std::size_t arriving_ = 0;  // the part of held_ taken while its bytes arrive
        std::uint64_t disk_ = 0;
        std::size_t waiting_ = 0;  // the part of arriving_ kept while the body waits for its client
        bool gone_ = false;
    };

    enum class Grant { taken, wait, refused };

    BodyMemory(std::size_t bound, std::uint64_t disk_bound);
    BodyMemory(const BodyMemory&) = delete;
    BodyMemory& operator=(const BodyMemory&) = delete;

    std::size_t bound() const { return bound_; }
    std::size_t held() const;
    std::uint64_t disk_held() const;

    std::shared_ptr<Claim> enter();
    // The body has ended (or was refused): its memory and disk go back. The caller has freed its bytes
    // and its spool file first.
    void leave(Claim& claim);

    // `more` bytes of memory, for a body still `arriving` or one all come: `refused` when the body can
    // never have them (more than the whole bound, or than half of it while arriving, or it has left),
    // `wait` when they are not free now.
    Grant take(Claim& claim, std::size_t more, bool arriving);
    // All of the body has come: what it holds stops counting against the arriving bodies' half.
    void arrived(Claim& claim);
    // The body has let go of `less` bytes of the memory it holds (a piece written out before its body
    // waits for its client); the caller has freed them first.
    void give_back(Claim& claim, std::size_t less);
    // The same for `more` bytes of spool disk.
    Grant take_disk(Claim& claim, std::uint64_t more);
    // The body waits for its client keeping the `bytes` it holds (a piece of at most kWaitingPiece):
    // granted while the bodies waiting so keep at most a sixteenth of the bound in sum, so that slow
    // clients never hold much of the memory that other bodies need. They count as waiting until its
    // client sends more (stop_waiting) or the body ends.
    bool wait_keeping(Claim& claim, std::size_t bytes);
    void stop_waiting(Claim& claim);

    // Whether the counts agree with the bodies in progress (for tests and fuzzing).
    bool consistent() const;

private:
    const std::size_t bound_;
    const std::uint64_t disk_bound_;
    mutable std::mutex mu_;
    std::size_t held_ = 0;
    std::size_t arriving_ = 0;
    std::uint64_t disk_ = 0;
    std::size_t waiting_ = 0;
    std::size_t untrimmed_ = 0;
    std::set<Claim*> claims_;
};

}  // namespace fdn::http::detail
