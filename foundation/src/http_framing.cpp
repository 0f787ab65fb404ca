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

void prepare_parser(Parser& parser, std::size_t header_limit) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
    parser.body_limit(boost::none);  // each route sets its own when the body is read
}

beast::error_code put_header(Parser& parser, beast::flat_buffer& buffer, std::size_t& taken, std::size_t limit) {
    if (buffer.size() == 0) return bhttp::error::need_more;
    beast::error_code ec;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    taken += used;
    if (ec && ec != bhttp::error::need_more) return ec;
    if (parser.is_header_done() ? taken > limit : taken + buffer.size() >= limit) return bhttp::error::header_limit;
    return parser.is_header_done() ? beast::error_code{} : beast::error_code(bhttp::error::need_more);
}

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
    if (!ec || ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
        return std::nullopt;
    if (ec == bhttp::error::header_limit) return Response::text(431, "request header fields too large");
    return Response::text(400, "bad request: " + ec.message());
}

std::optional<Response> transfer_coding_refusal(const RequestMessage& msg) {
    auto [first, last] = msg.equal_range(bhttp::field::transfer_encoding);
    if (first == last) return std::nullopt;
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
    if (codings.empty() || (chunked != codings.end() && chunked + 1 != codings.end()))
        return Response::text(400, "bad request: chunked must be the last transfer coding, named once");
    if (codings.size() > 1 || chunked == codings.end())
        return Response::text(501, "transfer coding not implemented: only chunked is read");
    return std::nullopt;
}

std::size_t body_cap(const boost::optional<std::uint64_t>& length, std::size_t limit, bool streamed) {
    std::size_t cap = limit;
    if (length && *length < cap) cap = static_cast<std::size_t>(*length);
    if (streamed) cap = std::min(cap, kStreamPiece);
    return std::max<std::size_t>(cap, 1);
}

std::size_t next_room(std::size_t room, std::size_t cap) {
    if (room >= cap) return cap;
    if (room == 0) return std::min(cap, kFirstRoom);
    return room > cap / 4 ? cap : room * 4;
}

BodyStep next_body_step(bool parser_done, HeldBody::value_type& held, std::size_t cap, bool streamed) {
    if (parser_done) return streamed && !held.bytes.empty() ? BodyStep::flush : BodyStep::done;
    if (!held.wanted) return BodyStep::read;
    held.wanted = false;
    if (held.room < cap) return BodyStep::grow;
    return streamed ? BodyStep::flush : BodyStep::too_large;
}

// ---- BodyMemory ----------------------------------------------------------------------------------------

namespace {

// Large bodies leave the allocator's arenas holding pages that it would keep for good (glibc raises its
// threshold for mapping blocks of their own after the first one is freed), so every few MiB given back
// are trimmed.
constexpr std::size_t kTrimAfter = 4 * 1024 * 1024;
constexpr std::size_t kTrimWhenQuiet = 1024 * 1024;

}  // namespace

BodyMemory::BodyMemory(std::size_t bound, std::uint64_t min_rate, Clock::duration slow_after)
    : bound_(bound), min_rate_(min_rate), slow_after_(std::max(slow_after, Clock::duration::zero())) {}

std::size_t BodyMemory::held() const {
    std::lock_guard lk(mu_);
    return held_;
}

std::shared_ptr<BodyMemory::Claim> BodyMemory::enter(std::uint64_t remaining, Clock::time_point now,
                                                     DisplacedHandler on_displaced) {
    auto c = std::make_shared<Claim>();
    c->remaining_ = remaining;
    c->credit_until_ = now + slow_after_;
    c->paused_at_ = now;
    c->on_displaced_ = std::move(on_displaced);
    std::lock_guard lk(mu_);
    c->order_ = next_order_++;
    claims_.insert(c.get());
    return c;
}

void BodyMemory::leave(Claim& c) {
    bool trim = false;
    {
        std::lock_guard lk(mu_);
        if (c.gone_) return;
        set_phase(c, Phase::busy, c.paused_at_);
        drop_reservation(c);
        c.awaited_ = 0;
        c.gone_ = true;
        claims_.erase(&c);
        const std::size_t n = c.held_;
        c.held_ = 0;
        held_ -= n;
        if (auto to = c.displaced_for_.lock(); to && !to->gone_ && to->phase_ == Phase::waiting) {
            // What it gives back is kept for the body it gave its room to, while that one waits.
            to->awaited_ -= std::min(to->awaited_, n);
            to->reserved_ += n;
            reserved_ += n;
        }
        untrimmed_ += n;
        // Also when the last body in progress ends, so that a quiet server keeps none of it.
        if (untrimmed_ >= kTrimAfter || (held_ == 0 && untrimmed_ >= kTrimWhenQuiet)) {
            untrimmed_ = 0;
            trim = true;
        }
    }
    if (trim) ::malloc_trim(0);
}

BodyMemory::Grant BodyMemory::take(Claim& c, std::size_t more, Clock::time_point now, bool may_wait) {
    std::vector<std::shared_ptr<Claim>> displaced;
    {
        std::lock_guard lk(mu_);
        if (c.gone_ || c.displaced() || more > bound_) return Grant::refused;
        // Room kept for other bodies is not this one's to take.
        const std::size_t others_reserved = reserved_ - c.reserved_;
        const std::size_t free = bound_ - std::min(bound_, held_ + others_reserved);
        if (more <= free) {
            held_ += more;
            c.held_ += more;
            drop_reservation(c);
            c.awaited_ = 0;
            set_phase(c, Phase::busy, now);
            return Grant::taken;
        }
        if (!may_wait) return Grant::refused;
        set_phase(c, Phase::waiting, now);
        const std::size_t coming = free + c.awaited_;
        if (more > coming) displace_for(c, more - coming, now, displaced);
    }
    for (auto& d : displaced)
        if (d->on_displaced_) d->on_displaced_(d);
    return Grant::wait;
}

bool BodyMemory::displace_for(Claim& c, std::size_t shortfall, Clock::time_point now,
                              std::vector<std::shared_ptr<Claim>>& displaced) {
    // A body that fell behind itself before it waited takes only room that is free.
    if (c.slow_waiter_) return false;
    std::vector<Claim*> picked;
    std::size_t found = 0;
    auto pick = [&](Claim* other) {
        if (other == &c || other->held_ == 0) return;
        picked.push_back(other);
        found += other->held_;
    };
    // Bodies that do not keep up: those that fell behind before they waited, then those whose bytes
    // are awaited, the furthest behind first.
    for (auto it = slow_waiters_.begin(); it != slow_waiters_.end() && found < shortfall; ++it) pick(std::get<2>(*it));
    for (auto it = readers_.begin(); it != readers_.end() && found < shortfall; ++it) {
        if (!slow(*std::get<2>(*it), now)) break;
        pick(std::get<2>(*it));
    }
    // Bodies that have kept their peers waiting on far longer than this one, whose bytes are in hand, the
    // longest awaited first: however fast they trickle, they hold room that a body sent at once can use
    // to end now. Those picked above are not busy any more than these, so each is counted once.
    if (found < shortfall && min_rate_ > 0) {
        const auto mine = awaited(c, now);
        std::vector<std::pair<Clock::duration, Claim*>> behind;
        for (Claim* other : claims_) {
            if (other == &c || other->held_ == 0 || other->phase_ == Phase::busy) continue;
            if (std::find(picked.begin(), picked.end(), other) != picked.end()) continue;
            const auto theirs = awaited(*other, now);
            if (theirs >= mine + slow_after_) behind.emplace_back(theirs, other);
        }
        std::sort(behind.begin(), behind.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second->order_ < b.second->order_;
        });
        for (auto it = behind.begin(); it != behind.end() && found < shortfall; ++it) pick(it->second);
    }
    // Only the waiting body nearest to its end takes the room of other waiting ones, those furthest
    // from theirs first: so there is always one body that can go on.
    if (found < shortfall && !waiters_.empty() && std::get<2>(*waiters_.begin()) == &c) {
        for (auto it = waiters_.rbegin(); it != waiters_.rend() && found < shortfall; ++it) {
            if (std::get<2>(*it) == &c) break;
            if (std::find(picked.begin(), picked.end(), std::get<2>(*it)) != picked.end()) continue;
            pick(std::get<2>(*it));
        }
    }
    if (found < shortfall) return false;
    for (Claim* p : picked) {
        set_phase(*p, Phase::busy, now);
        p->displaced_.store(true, std::memory_order_release);
        p->displaced_for_ = c.weak_from_this();
        c.awaited_ += p->held_;
        displaced.push_back(p->shared_from_this());
    }
    return true;
}

void BodyMemory::reading(Claim& c, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (c.gone_ || c.displaced()) return;
    set_phase(c, Phase::reading, now);
}

void BodyMemory::received(Claim& c, std::size_t n, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (c.gone_) return;
    set_phase(c, Phase::busy, now);
    c.remaining_ -= std::min<std::uint64_t>(c.remaining_, n);
    if (min_rate_ > 0 && n > 0) {
        // Each byte earns the time it takes at the minimum rate, never more than slow_after ahead: a
        // burst does not buy a long pause.
        const auto base = std::max(c.credit_until_, now);
        const double seconds = static_cast<double>(n) / static_cast<double>(min_rate_);
        const auto cap = std::chrono::duration_cast<std::chrono::duration<double>>(slow_after_).count();
        const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, cap)));
        c.credit_until_ = std::min(base + earned, now + slow_after_);
    }
    c.paused_at_ = now;
}

void BodyMemory::busy(Claim& c, Clock::time_point now) {
    std::lock_guard lk(mu_);
    if (c.gone_) return;
    set_phase(c, Phase::busy, now);
}

Clock::duration BodyMemory::awaited(const Claim& c, Clock::time_point now) {
    if (c.phase_ != Phase::reading || now <= c.read_since_) return c.read_time_;
    return c.read_time_ + (now - c.read_since_);
}

bool BodyMemory::slow(const Claim& c, Clock::time_point now) const {
    return min_rate_ > 0 && c.phase_ == Phase::reading && now >= c.credit_until_;
}

void BodyMemory::set_phase(Claim& c, Phase phase, Clock::time_point now) {
    if (c.phase_ == phase) return;
    if (c.phase_ == Phase::reading) {
        readers_.erase(reader_key(c));
        c.read_time_ = awaited(c, now);
        c.paused_at_ = now;
    } else if (c.phase_ == Phase::waiting) {
        if (c.slow_waiter_)
            slow_waiters_.erase(reader_key(c));
        else
            waiters_.erase(waiter_key(c));
        c.slow_waiter_ = false;
    }
    if (phase == Phase::reading) {
        // Time spent on anything but waiting for its bytes does not count against a body.
        if (now > c.paused_at_) c.credit_until_ = std::min(c.credit_until_ + (now - c.paused_at_), now + slow_after_);
        c.read_since_ = now;
        readers_.insert(reader_key(c));
    } else if (phase == Phase::waiting) {
        // Its standing is kept while it waits: one that was behind when its bytes stopped for want of
        // room stays so.
        c.slow_waiter_ = min_rate_ > 0 && c.credit_until_ <= c.paused_at_;
        if (c.slow_waiter_)
            slow_waiters_.insert(reader_key(c));
        else
            waiters_.insert(waiter_key(c));
    }
    c.phase_ = phase;
}

void BodyMemory::drop_reservation(Claim& c) {
    reserved_ -= c.reserved_;
    c.reserved_ = 0;
}

bool BodyMemory::consistent() const {
    std::lock_guard lk(mu_);
    std::size_t held = 0, reserved = 0, reading = 0, waiting = 0;
    for (const Claim* c : claims_) {
        held += c->held_;
        reserved += c->reserved_;
        reading += c->phase_ == Phase::reading ? 1 : 0;
        waiting += c->phase_ == Phase::waiting ? 1 : 0;
    }
    return held == held_ && reserved == reserved_ && held_ <= bound_ && reading == readers_.size() &&
           waiting == waiters_.size() + slow_waiters_.size();
}

}  // namespace fdn::http::detail
