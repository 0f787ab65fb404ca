// Reading requests apart from their connection; see http_framing.hpp.
#include "http_framing.hpp"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "foundation/text.hpp"

namespace fdn::http::detail {

// Beast takes the header limit as 32 bits, so a larger setting is clamped; a plain cast could wrap
// it to a tiny limit.
void prepare_parser(Parser& parser, std::size_t header_limit) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
    parser.body_limit(boost::none);  // each route sets its own when the body is read
}

// Returns need_more until the header is whole, so the caller reads and calls again with the same
// `taken`. Bytes the parser leaves stay in the buffer.
beast::error_code put_header(Parser& parser, beast::flat_buffer& buffer, std::size_t& taken, std::size_t limit) {
    if (buffer.size() == 0) return bhttp::error::need_more;
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    taken += used;
    if (ec && ec != bhttp::error::need_more) return ec;
    // A whole header may fill the limit exactly; an unfinished one is refused on reaching it, as
    // at least one more byte must come. With a limit of 8192, a header ending at byte 8192 passes,
    // but 8192 bytes without an end fail.
    if (parser.is_header_done() ? taken > limit : taken + buffer.size() >= limit) return bhttp::error::header_limit;
    return parser.is_header_done() ? beast::error_code{} : beast::error_code(bhttp::error::need_more);
}

beast::error_code put_body(Parser& parser, beast::flat_buffer& buffer, std::uint64_t& taken) {
    if (buffer.size() == 0) return bhttp::error::need_more;
    // Four bytes cannot be a whole chunked body: the shortest, "0\r\n\r\n", has five. Waiting for
    // another byte therefore never holds up a finished one.
    if (parser.chunked() && taken == 0 && buffer.size() == 4 && !parser.is_done()) return bhttp::error::need_more;
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    taken += used;
    return ec;
}

// Copies everything out of the message, so the request does not depend on the parser. The target
// splits at its first "?": "/a?b?c" gives path "/a" and query "b?c".
Request to_request(const RequestMessage& msg, const std::string& remote) {
    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    r.query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
    r.route_path = r.path;
    r.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
    for (auto& f : msg) r.headers.add(std::string(f.name_string()), std::string(f.value()));
    r.remote_address = remote;
    return r;
}

std::optional<Response> header_refusal(const beast::error_code& ec) {
    // bad_target only serves to name the HTTP parser's error category. Errors of other categories,
    // such as the socket's, and a peer that ended early get no reply.
    if (!ec || ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return std::nullopt;
    if (ec == bhttp::error::header_limit) return Response::text(431, "request header fields too large");
    return Response::text(400, "bad request: " + ec.message());
}

std::optional<Response> transfer_coding_refusal(const RequestMessage& msg) {
    // The field may come on several lines, which together form one list; a coding on a later line
    // counts as much as one after a comma.
    auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return std::nullopt;
    // HTTP/1.0 has no transfer codings: a peer or proxy that reads the request by that version takes the
    // body by its Content-Length or up to the close, so where the request ends is in doubt.
    if (msg.version() < 11) return Response::text(400, "bad request: a request of HTTP version 1.0 has no transfer codings");
    std::vector<std::string_view> codings;
    for (auto f = first; f != last; ++f) {
        std::string_view list = f->value();
        while (!list.empty()) {
            const std::size_t comma = std::min(list.find(','), list.size());
            std::string_view coding = list.substr(0, comma);
            list.remove_prefix(std::min(comma + 1, list.size()));
            while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
            while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
            if (!coding.empty()) codings.push_back(coding);  // empty list elements count for nothing
        }
    }
    auto is_chunked = [](std::string_view coding) { return fdn::iequals(coding, "chunked"); };
    const auto chunked = std::find_if(codings.begin(), codings.end(), is_chunked);
    // The first "chunked" must also be the last element, which catches both "chunked, gzip" and
    // "chunked, chunked". "gzip, chunked" and a lone "gzip" pass here and get the 501 below.
    if (codings.empty() || (chunked != codings.end() && chunked + 1 != codings.end()))
        return Response::text(400, "bad request: chunked must be the last transfer coding, named once");
    if (codings.size() > 1 || chunked == codings.end())
        return Response::text(501, "transfer coding not implemented: only chunked is read");
    return std::nullopt;
}

// The most room one body's buffer may grow to. A declared length of 300 gives 300 even if the
// piece is larger; a length or limit of 0 still gives 1, so the cap is never zero.
std::size_t body_cap(const boost::optional<std::uint64_t>& length, std::size_t limit, std::size_t piece) {
    std::size_t cap = std::min(limit, piece);
    if (length && *length < cap) cap = static_cast<std::size_t>(*length);
    return std::max<std::size_t>(cap, 1);
}

std::size_t next_room(std::size_t room, std::size_t cap) {
    if (room >= cap) return cap;
    if (room == 0) return std::min(cap, kFirstRoom);
    // Comparing with a quarter of the cap keeps the product from overflowing or passing the cap.
    // With a cap of 1000, a room of 200 grows to 800, then to 1000.
    return room > cap / 4 ? cap : room * 4;
}

// `wanted` is cleared as it is answered, so the next call reads unless it was set again. A
// finished parser with bytes still held flushes first and is done on a later call, once they are
// gone.
BodyStep next_body_step(bool parser_done, HeldBody::value_type& held, std::size_t cap) {
    if (parser_done) return held.bytes.empty() ? BodyStep::done : BodyStep::flush;
    if (!held.wanted) return BodyStep::read;
    held.wanted = false;
    return held.room < cap ? BodyStep::grow : BodyStep::flush;
}

// ---- BodyMemory ----------------------------------------------------------------------------------------

namespace {

// Large bodies leave the allocator's arenas holding pages that it would keep for good (glibc raises its
// threshold for mapping blocks of their own after the first one is freed), so every few MiB given back
// are trimmed.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;
constexpr std::size_t kTrimWhenQuiet = 1024 * 1024;

}  // namespace

// Arriving bytes may use half of the memory bound and waiting ones a sixteenth: of 64 MiB, 32 and
// 4. Waiting bytes are part of the arriving ones, and those part of the held ones; disk is counted
// apart.
BodyMemory::BodyMemory(std::size_t bound, std::uint64_t disk_bound) : bound_(bound), disk_bound_(disk_bound) {}

std::size_t BodyMemory::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::uint64_t BodyMemory::disk_held() const {
    std::lock_guard lk(mu_);
    return disk_;
}

std::shared_ptr<BodyMemory::Claim> BodyMemory::enter() {
    auto c = std::make_shared<Claim>();
    std::lock_guard lk(mu_);
    // The set keeps a bare pointer, so the claim must leave before it is destroyed.
    claims_.insert(c.get());
    return c;
}

void BodyMemory::leave(Claim& c) {
    bool trim = false;
    {
        std::lock_guard lk(mu_);
        // A second call does nothing, so no total is reduced twice. Once gone, a claim is refused
        // memory and disk.
        if (c.gone_) return;
        c.gone_ = true;
        claims_.erase(&c);
        held_ -= c.held_;
        arriving_ -= c.arriving_;
        disk_ -= c.disk_;
        waiting_ -= c.waiting_;
        untrimmed_ += c.held_;
        c.held_ = 0;
        c.arriving_ = 0;
        c.disk_ = 0;
        c.waiting_ = 0;
        // Also when the last body in progress ends, so that a quiet server keeps none of it.
        if (untrimmed_ >= kTrimAfter || (held_ == 0 && untrimmed_ >= kTrimWhenQuiet)) {
            untrimmed_ = 0;
            trim = true;
        }
    }
    // Trimming can be slow, so it runs after the lock is released; the count was reset under the
    // lock, so one caller trims for it.
    if (trim) ::malloc_trim(0);
}

BodyMemory::Grant BodyMemory::take(Claim& c, std::size_t more, bool arriving) {
    std::lock_guard lk(mu_);
    const std::size_t arriving_bound = bound_ / 2;
    // Refused means the request could not fit even with nothing else held; wait means it may fit
    // once others give back. Neither changes a count.
    if (c.gone_ || more > bound_ || (arriving && more > arriving_bound)) return Grant::refused;
    // Subtracting from the bound, which the total never exceeds, avoids the overflow that adding
    // could bring. With a bound of 64, 50 held and 25 of them arriving, 10 more arriving bytes fit
    // the 14 left overall but not the 7 left for arrivals, so they wait.
    if (more > bound_ - held_ || (arriving && more > arriving_bound - arriving_)) return Grant::wait;
    held_ += more;
    c.held_ += more;
    if (arriving) {
        arriving_ += more;
        c.arriving_ += more;
    }
    return Grant::taken;
}

// The bytes stay held; only their share of the arriving half is freed for other bodies.
void BodyMemory::arrived(Claim& c) {
    std::lock_guard lk(mu_);
    arriving_ -= c.arriving_;
    c.arriving_ = 0;
    waiting_ -= c.waiting_;
    c.waiting_ = 0;
}

// Marks bytes already counted as arriving and takes no new memory. On false nothing is marked.
bool BodyMemory::wait_keeping(Claim& c, std::size_t bytes) {
    std::lock_guard lk(mu_);
    if (c.gone_ || bytes > kWaitingPiece || bytes > c.arriving_ - c.waiting_) return false;
    if (bytes > bound_ / 16 - waiting_) return false;
    waiting_ += bytes;
    c.waiting_ += bytes;
    return true;
}

void BodyMemory::stop_waiting(Claim& c) {
    std::lock_guard lk(mu_);
    waiting_ -= c.waiting_;
    c.waiting_ = 0;
}

void BodyMemory::give_back(Claim& c, std::size_t less) {
    bool trim = false;
    {
        std::lock_guard lk(mu_);
        if (c.gone_) return;
        less = std::min(less, c.held_);
        // Arriving bytes go first. A claim with 10 held, 6 arriving and 5 waiting that gives back
        // 4 is left with 6, 2 and 2.
        const std::size_t arriving = std::min(less, c.arriving_);
        held_ -= less;
        c.held_ -= less;
        arriving_ -= arriving;
        c.arriving_ -= arriving;
        // What is still kept while waiting stays within what arrives.
        const std::size_t waiting = c.waiting_ - std::min(c.waiting_, c.arriving_);
        waiting_ -= waiting;
        c.waiting_ -= waiting;
        untrimmed_ += less;
        if (untrimmed_ >= kTrimAfter || (held_ == 0 && untrimmed_ >= kTrimWhenQuiet)) {
            untrimmed_ = 0;
            trim = true;
        }
    }
    if (trim) ::malloc_trim(0);
}

// give_back does not touch disk; the claim's share returns when it leaves.
BodyMemory::Grant BodyMemory::take_disk(Claim& c, std::uint64_t more) {
    std::lock_guard lk(mu_);
    if (c.gone_ || more > disk_bound_) return Grant::refused;
    if (more > disk_bound_ - disk_) return Grant::wait;
    disk_ += more;
    c.disk_ += more;
    return Grant::taken;
}

// Sums the claims under the same lock that guards the totals, so both are seen at one moment.
bool BodyMemory::consistent() const {
    std::lock_guard lk(mu_);
    std::size_t held = 0, arriving = 0, waiting = 0;
    std::uint64_t disk = 0;
    for (const Claim* c : claims_) {
        held += c->held_;
        arriving += c->arriving_;
        waiting += c->waiting_;
        disk += c->disk_;
        if (c->arriving_ > c->held_ || c->waiting_ > c->arriving_) return false;
    }
    return held == held_ && arriving == arriving_ && waiting == waiting_ && disk == disk_ && held_ <= bound_ &&
           arriving_ <= bound_ / 2 && waiting_ <= bound_ / 16 && disk_ <= disk_bound_;
}

}  // namespace fdn::http::detail
