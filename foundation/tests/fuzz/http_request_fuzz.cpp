// libFuzzer target for how the server reads requests off a connection: the header as its parser is set
// up, the request handlers see, bodies of known length and chunked ones read into room taken as their
// bytes arrive (handed on or spooled in pieces, or held while they fit one), one request after another
// on the connection; and the memory and disk that bodies share, driven by a script of bodies that
// start, take room and end.
//
// The first input byte chooses the mode and the bounds, the second how many bytes each read of the
// connection brings; the rest is what the connection sends (or the script).
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/http/string_body.hpp>

#include "fuzz_checks.hpp"
#include "http_framing.hpp"

using fuzz::require;
namespace detail = fdn::http::detail;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kHeaderLimits[] = {64, 512, 8 * 1024, 64 * 1024};
constexpr std::size_t kBodyLimits[] = {0, 10, 1000, 1 << 20};
constexpr std::size_t kRooms[] = {100, 70 * 1024, 300 * 1024, 64 << 20};

// The connection: `input` arrives `step` bytes per read.
struct Connection {
    std::string_view input;
    std::size_t step = 1;
    std::size_t pos = 0;
    beast::flat_buffer buffer;

    bool pull() {
        if (pos >= input.size()) return false;
        const std::size_t n = std::min(step, input.size() - pos);
        auto space = buffer.prepare(n);
        std::memcpy(space.data(), input.data() + pos, n);
        buffer.commit(n);
        pos += n;
        return true;
    }
    // Where the parser stands in the input.
    std::size_t parsed() const { return pos - buffer.size(); }

    // What the server's body reads do: parse what is buffered, read more while the parser needs it.
    beast::error_code read_some(detail::Parser& parser, std::uint64_t& taken) {
        beast::error_code ec;
        while ((ec = detail::put_body(parser, buffer, taken)) == bhttp::error::need_more) {
            if (!pull()) {
                parser.put_eof(ec);
                return ec;
            }
        }
        return ec;
    }
};

// The same request bytes read at once with no room to mind: the body the server must have read.
std::optional<std::string> reference_body(std::string_view bytes, std::size_t header_limit, std::size_t limit) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(header_limit));
    p.body_limit(limit);
    p.eager(true);
    beast::error_code ec;
    std::size_t used = p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !p.is_done() || used != bytes.size()) return std::nullopt;
    return p.get().body();
}

void read_connection(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t mode = data[0];
    const std::size_t header_limit = kHeaderLimits[mode & 3];
    const std::size_t limit = kBodyLimits[(mode >> 2) & 3];
    const bool streamed = (mode & 16) != 0;
    const std::size_t room_bound = kRooms[(mode >> 5) & 3];
    Connection conn{fuzz::text_of(data + 2, size - 2), static_cast<std::size_t>(data[1]) * 37 % 70000 + 1};

    for (int n = 0; n < 8; ++n) {
        std::array<std::byte, detail::kFieldMemory> field_memory;
        std::pmr::monotonic_buffer_resource arena(field_memory.data(), field_memory.size());
        detail::FieldAlloc fields(&arena);
        detail::Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields));
        detail::prepare_parser(parser, header_limit);
        const std::size_t start = conn.parsed();

        beast::error_code ec;
        std::size_t header_bytes = 0;
        while ((ec = detail::put_header(parser, conn.buffer, header_bytes, header_limit)) == bhttp::error::need_more)
            if (!conn.pull()) break;
        if (ec == bhttp::error::need_more) return;  // the connection ended within a header
        if (ec) {
            if (auto refusal = detail::header_refusal(ec)) {
                require(refusal->status == 400 || refusal->status == 431, "a header is refused with 400 or 431");
                require(refusal->status == 431 ? ec == bhttp::error::header_limit : refusal->body.starts_with("bad request: "),
                        "a refusal names its cause");
            }
            return;
        }
        require(header_bytes <= header_limit, "a header is never longer than its bound");
        if (auto refusal = detail::transfer_coding_refusal(parser.get())) {
            require(refusal->status == 400 || refusal->status == 501, "a transfer coding is refused with 400 or 501");
            require(parser.get().count(bhttp::field::transfer_encoding) > 0, "only a request with a transfer coding");
            return;  // the connection ends
        }

        const fdn::http::Request req = detail::to_request(parser.get(), "127.0.0.1");
        require(req.path == req.route_path, "the route path starts as the path");
        require(req.target == (req.target.find('?') == std::string::npos ? req.path : req.path + "?" + req.query),
                "path and query make up the target");
        require(req.path.find('?') == std::string::npos, "the path ends at the first question mark");
        std::size_t fields_seen = 0;
        for ([[maybe_unused]] auto& f : parser.get()) ++fields_seen;
        require(req.headers.size() == fields_seen, "every header field reaches the request");

        // The body, as ConnectionBody reads it: a streamed one handed on in pieces, one read whole kept
        // in memory while it fits one piece and otherwise spooled piece by piece (`handed` here).
        detail::BodyMemory memory(room_bound, std::uint64_t{1} << 40);
        auto length = parser.content_length();
        if (length && *length > limit) return;  // refused as too large; the connection ends
        auto claim = memory.enter();
        parser.body_limit(limit);
        const std::size_t cap = detail::body_cap(length, limit, streamed ? detail::kStreamPiece : detail::kHeldPiece);
        auto& held = parser.get().body();
        std::uint64_t taken = 0;
        std::string handed;
        bool refused = false;
        for (bool done = false; !done && !refused;) {
            switch (detail::next_body_step(parser.is_done(), held, cap)) {
                case detail::BodyStep::done:
                    done = true;
                    break;
                case detail::BodyStep::grow: {
                    const std::size_t room = detail::next_room(held.room, cap);
                    require(room > held.room && room <= cap, "room grows, within its cap");
                    if (memory.take(*claim, room - held.room, true) != detail::BodyMemory::Grant::taken) {
                        require(room - held.room > room_bound / 2 - memory.held(), "room is refused only when it is not free");
                        refused = true;
                        break;
                    }
                    held.bytes.reserve(room);
                    held.room = room;
                    break;
                }
                case detail::BodyStep::flush:
                    require(!held.bytes.empty(), "a piece is never handed on empty");
                    if (!streamed && parser.is_done() && handed.empty()) {
                        done = true;  // it fitted in one piece: it stays in memory
                        break;
                    }
                    handed += held.bytes;
                    held.bytes.clear();
                    break;
                case detail::BodyStep::read:
                    ec = conn.read_some(parser, taken);
                    if (ec) refused = true;
                    break;
            }
            require(held.bytes.size() <= held.room && held.room <= cap, "a body stays within its room and cap");
            require(memory.held() == held.room && memory.consistent(), "the room taken is the body's room");
        }
        std::string body = handed + held.bytes;
        std::string().swap(held.bytes);
        memory.leave(*claim);
        require(memory.held() == 0 && memory.consistent(), "an ended body gives all its room back");
        if (refused) return;
        require(parser.is_done(), "a body read to its end leaves the parser done");
        if (length) require(body.size() == *length, "a body of known length is as long as it said");
        auto expected = reference_body(conn.input.substr(start, conn.parsed() - start), header_limit, limit);
        require(expected.has_value() && *expected == body, "the body is what the request carried");
        if (!parser.get().keep_alive()) return;
    }
}

// Up to eight bodies driven by script bytes: each byte picks a body and what happens to it. Whatever
// happens, the counts agree, room is granted exactly when it is free, and all of it goes back when the
// bodies end.
void run_script(const std::uint8_t* data, std::size_t size) {
    const std::size_t bound = kRooms[(data[0] >> 5) & 3] / 64 + 1;
    const std::uint64_t disk_bound = bound * 4;
    detail::BodyMemory memory(bound, disk_bound);
    std::vector<std::shared_ptr<detail::BodyMemory::Claim>> bodies(8);
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        const std::uint8_t op = data[i], arg = data[i + 1];
        auto& body = bodies[op & 7];
        switch (op >> 3 & 3) {  // bit 5: arriving; bit 6: then all come
            case 0:  // bit 5: keeps what it holds while it waits; bit 6: its client sent more
                if (!body) body = memory.enter();
                else if (op & 64) memory.stop_waiting(*body);
                else if (op & 32) (void)memory.wait_keeping(*body, arg * 64 + 1);
                break;
            case 1:  // bit 5: gives some of its memory back rather than ending
                if (body && (op & 32)) {
                    const std::size_t before = memory.held();
                    memory.give_back(*body, arg * bound / 128 + 1);
                    require(memory.held() <= before, "memory given back stops counting");
                } else if (body) {
                    memory.leave(*body);
                    body.reset();
                }
                break;
            case 2:
                if (body) {
                    const bool arriving = (op & 32) != 0;
                    const std::size_t more = arg * bound / 128 + 1;
                    const std::size_t before = memory.held();
                    const auto grant = memory.take(*body, more, arriving);
                    if (!arriving)
                        require((grant == detail::BodyMemory::Grant::taken) == (more <= bound - before),
                                "memory for a body all come is granted exactly when it is free");
                    require(grant != detail::BodyMemory::Grant::refused || more > (arriving ? bound / 2 : bound),
                            "only more than the bound is refused");
                    if (op & 64) memory.arrived(*body);
                    require(memory.held() == before + (grant == detail::BodyMemory::Grant::taken ? more : 0),
                            "memory taken is counted");
                }
                break;
            case 3:
                if (body) {
                    const std::uint64_t more = arg * disk_bound / 128 + 1;
                    const std::uint64_t before = memory.disk_held();
                    const auto grant = memory.take_disk(*body, more);
                    require((grant == detail::BodyMemory::Grant::taken) == (more <= disk_bound - before),
                            "disk is granted exactly when it is free");
                    require(memory.disk_held() == before + (grant == detail::BodyMemory::Grant::taken ? more : 0),
                            "disk taken is counted");
                }
                break;
        }
        require(memory.consistent(), "the counts agree with the bodies");
    }
    for (auto& b : bodies)
        if (b) memory.leave(*b);
    require(memory.held() == 0 && memory.disk_held() == 0 && memory.consistent(),
            "all room goes back when every body has ended");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    if ((data[0] & 0x80) && (data[1] & 0x80)) {
        run_script(data, size);
    } else {
        read_connection(data, size);
    }
    return 0;
}
