// Connections of the HTTP server: Boost.Beast on the Runtime's event loops, one coroutine per
// connection on the loop it was handed to (each loop is run by one thread, so a connection's steps
// never run at once). The request body that a connection reads for its handler is in http_body.cpp.
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory_resource>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "foundation/http_server.hpp"
#include "foundation/text.hpp"
#include "http_body.hpp"
#include "http_connection.hpp"
#include "http_framing.hpp"
#include "runtime_impl.hpp"

namespace fdn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A body that its handler did not read is still read (and dropped) up to this size so the
// connection can carry the next request; a larger one ends the connection after the reply.
constexpr std::size_t kDiscardLimit = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// How much one read of a request's header asks for.
constexpr std::size_t kHeaderRead = 16 * 1024;
// Waits between attempts to accept while the process is out of descriptors: short, as closed idle
// connections free some at once, and growing while none come free.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptPauseLongest = std::chrono::milliseconds(500);
// At most this many connections are ended at one failed accept, or at once to let waiting clients in.
constexpr std::size_t kShedBatch = 32;
// A connection between requests may go once its wait is this old, so that a client that has just
// connected is never closed before its header could come.
constexpr auto kJudgedAfter = std::chrono::seconds(1);
// A newcomer's grace: a prompt request (health, a page, a small body sent with its head) is answered
// well within it, and a newcomer that waits on its client past it gives its place to the next one,
// unless it kept its grace (see kept_grace_bound).
constexpr auto kNewcomerGrace = std::chrono::milliseconds(500);
// A pace is judged over at most this much of the latest past: a burst long ago buys no place.
constexpr auto kPaceWindow = std::chrono::seconds(10);
// Each open connection holds tens of KiB of the allocator's memory (its buffers, its coroutine's frame,
// its reply head). Freed in their thousands between connections that stay open, that memory stays
// with the allocator for good. So after a wave of at least this many connections, each time the open
// ones have halved the allocator's free memory is given back to the system (a few trims per wave,
// none while the count holds steady); the wave ends below an eighth of this.
constexpr std::size_t kTrimWave = 256;

bool out_of_descriptors(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == beast::error_code(ENFILE, asio::error::get_system_category());
}

}  // namespace

// For the bounds that 0 stands for: five eighths for connections and a quarter for the bodies in
// progress that hold a file, leaving an eighth for the service's own files (its state writes, its
// logs, its children's pipes) when clients take all the rest.
std::size_t share_of_file_limit(std::size_t eighths) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return std::max<std::size_t>(1, static_cast<std::size_t>(limit.rlim_cur) / 8 * eighths);
}

Response handle_blocking(const Router& router, Request& req) {
    WorkerPool blocking("lw-blocking", ThreadRole::blocking, {.max_threads = 8, .keep_idle = 0});
    WorkerPool outbound("lw-outbound", ThreadRole::outbound, {.max_threads = 4, .keep_idle = 0});
    asio::io_context io;
    detail::attach_pools(io, blocking, outbound);
    std::optional<Response> out;
    std::exception_ptr error;
    asio::co_spawn(io, router.handle(req), [&](std::exception_ptr e, Response r) {
        error = e;
        if (!e) out = std::move(r);
    });
    io.run();
    if (error || !out) return Response::text(500, "internal server error");
    return std::move(*out);
}

// ---- Server ------------------------------------------------------------------------------------------

namespace {

using detail::BodyMemory;
using detail::BodyPlaces;
using detail::Clock;
using detail::Connection;
using detail::ConnectionBody;
using detail::FieldAlloc;
using detail::GiveWay;
using detail::PeerWait;
using detail::Fields;
using detail::kFieldMemory;
using detail::kRoomPoll;
using detail::kUseTuple;
using detail::Parser;
using detail::SpoolFolder;
using Reply = bhttp::response<bhttp::string_body, Fields>;

// Closes the connection on its own loop when it still has no request in progress (or always).
void close_connection(const std::shared_ptr<Connection>& c, bool only_idle) {
    asio::post(c->socket.get_executor(), [c, only_idle] {
        if (!only_idle || c->idle) c->close();
    });
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Runtime& rt, std::shared_ptr<const Router> r, ServerOptions o)
        : runtime(rt),
          router(std::move(r)),
          opts(std::move(o)),
          ceiling(opts.max_connections ? opts.max_connections : share_of_file_limit(5)),
          settled_share(ceiling - ceiling / 8),
          kept_grace_bound(std::max<std::size_t>((ceiling - settled_share) / 2, 1)),
          rule{.floor = opts.pace_floor,
               .grace = opts.pace_grace,
               .body_grace = opts.body_pace_grace,
               .newcomer_grace = std::min<Clock::duration>(kNewcomerGrace, opts.pace_grace),
               .idle_after = kJudgedAfter},
          window(std::min<Clock::duration>(kPaceWindow, opts.pace_grace)),
          tick(std::max<Clock::duration>(std::min({opts.header_timeout, opts.idle_timeout, opts.stall_timeout}),
                                         std::chrono::milliseconds(1))),
          acceptor(rt.impl().loops.front()->get_executor()),
          body_memory(opts.body_memory_limit, opts.body_disk_limit),
          body_places(opts.max_bodies ? opts.max_bodies : share_of_file_limit(2), rule) {}

    Runtime& runtime;
    std::shared_ptr<const Router> router;
    ServerOptions opts;
    std::size_t ceiling;
    // The connections that are judged after the full grace; the rest of the ceiling is for newcomers.
    std::size_t settled_share;
    // Newcomers whose requests keep the full grace once their headers have come whole, at most: half of
    // the newcomers' share, so that heads whose bodies never come hold no more than that for the grace,
    // while the other half still turns over every newcomer grace for prompt clients.
    std::size_t kept_grace_bound;
    detail::PaceRule rule;
    Clock::duration window;
    Clock::duration tick;  // the shortest bound: how far ahead connection timers are armed
    tcp::acceptor acceptor;
    BodyMemory body_memory;
    BodyPlaces body_places;
    SpoolFolder spool_folder;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    bool started = false;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, std::shared_ptr<Connection>> conns;
    std::uint64_t next_id = 0;
    std::size_t newcomers = 0;   // open connections let in past the settled share, not yet settled
    std::size_t kept_graces = 0;  // newcomers that kept their grace
    std::size_t wave_peak = 0;   // the most connections open at once in the current wave
    std::size_t trim_mark = 0;   // open connections at the last trim, or more opened since
    bool accepting = false;

    asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
    asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c);
    asio::awaitable<void> write_response(Connection& c, FieldAlloc fields, Response res, unsigned version, bool head,
                                         bool keep);
    asio::awaitable<void> linger(Connection& c);
    asio::awaitable<bool> replies_taken(Connection& c);
    void unregister(std::uint64_t id);
    bool hold_answer(Connection& c);
    void end_answer_hold(Connection& c);
    // Under the lock: closes the open connections not held until answered and not closed so already;
    // how many.
    std::size_t cut_unheld();
    void make_room(std::size_t count);
    void settle_newcomers();
    void keep_grace(Connection& c);
    std::size_t open_count() const {
        std::lock_guard lk(mu);
        return conns.size();
    }
};

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Impl> self) {
    asio::steady_timer backoff(acceptor.get_executor());
    auto pause = kAcceptPauseFirst;
    // Room made at the ceiling beyond the one client seen, as more may wait behind it in the listen
    // queue: doubled at each round that finds clients waiting again, up to a sixteenth of the ceiling.
    std::size_t beyond = 1;
    auto last_round = Clock::time_point();
    for (;;) {
        // Past the settled share, a client waiting in the listen queue makes the connections that may give
        // way do so; while none can, it is let in as a newcomer up to the ceiling, and past that it waits
        // there until a connection ends.
        if (open_count() >= settled_share) {
            auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
            if (stopping || wait_ec == asio::error::operation_aborted || wait_ec == asio::error::bad_descriptor) break;
            if (const std::size_t open = open_count(); open >= settled_share) {
                const auto now = Clock::now();
                beyond = now - last_round > kJudgedAfter ? 1 : std::min(beyond * 2, std::clamp<std::size_t>(ceiling / 16, 1, kShedBatch));
                last_round = now;
                make_room(open >= ceiling ? open - ceiling + beyond : 0);
                if (open >= ceiling) {
                    backoff.expires_after(kRoomPoll);
                    co_await backoff.async_wait(kUseTuple);
                    continue;
                }
            }
        }
        auto [ec, sock] = co_await acceptor.async_accept(runtime.impl().pick_loop(), kUseTuple);
        if (stopping) {
            beast::error_code ignored;
            sock.close(ignored);
            break;
        }
        if (ec) {
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
            // The client stays queued in the listener meanwhile. Out of descriptors, make room by
            // closing connections that have no request; in any case wait a little rather than spin.
            if (out_of_descriptors(ec)) make_room(std::clamp<std::size_t>(open_count() / 8, 1, kShedBatch));
            backoff.expires_after(pause);
            co_await backoff.async_wait(kUseTuple);
            pause = std::min<std::chrono::milliseconds>(pause * 2, kAcceptPauseLongest);
            continue;
        }
        pause = kAcceptPauseFirst;
        // Every reply leaves in one write; nothing is gained by holding a small one back until the
        // peer acknowledges the previous one (a 100 Continue, then the reply).
        beast::error_code nodelay_ec;
        sock.set_option(tcp::no_delay(true), nodelay_ec);
        auto c = std::make_shared<Connection>(std::move(sock), tick, window);
        {
            std::lock_guard lk(mu);
            c->id = next_id++;
            if (conns.size() - newcomers >= settled_share) {
                c->newcomer = true;
                ++newcomers;
            }
            conns.emplace(c->id, c);
            const std::size_t open = conns.size();
            wave_peak = std::max(wave_peak, open);
            trim_mark = std::max(trim_mark, open);
        }
        asio::co_spawn(c->socket.get_executor(), session(self, c), asio::detached);
    }
    std::lock_guard lk(mu);
    accepting = false;
    cv.notify_all();
}

// Ends the settled connections that may give way by the pace rule (a batch at most), then newcomers that
// may, so that `count` fewer are open in all (counting those already asked): a newcomer takes a settled
// place that comes free rather than go, and goes only when clients wait and no place is left. Of each,
// connections between requests first, then the ones that have waited longest on their peer. A
// connection just accepted has no wait yet, and one whose request the server is at work on is never
// picked.
void Server::Impl::make_room(std::size_t count) {
    const auto now = Clock::now();
    struct Candidate {
        bool newcomer;
        bool between_requests;
        Clock::duration waited;
        std::shared_ptr<Connection> c;
    };
    std::vector<Candidate> candidates;
    std::size_t settled = 0;
    {
        std::lock_guard lk(mu);
        for (auto& [id, c] : conns) {
            if (c->giving_way) {
                count -= std::min<std::size_t>(count, 1);
                continue;
            }
            if (rule.gives_way(*c, now)) {
                candidates.push_back({c->newcomer, c->waiting == PeerWait::request && c->progress_bytes() == 0,
                                      c->progress_age(now), c});
                settled += c->newcomer ? 0 : 1;
            }
        }
    }
    count = std::min(candidates.size(), std::max(count, std::min(settled, kShedBatch)));
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                      [](const Candidate& a, const Candidate& b) {
                          if (a.newcomer != b.newcomer) return !a.newcomer;
                          if (a.between_requests != b.between_requests) return a.between_requests;
                          return a.waited > b.waited;
                      });
    for (std::size_t i = 0; i < count; ++i)
        if (!candidates[i].c->giving_way.exchange(true)) candidates[i].c->give_way(GiveWay::connection);
}

// Under the lock: the oldest newcomers take the settled places that came free.
void Server::Impl::settle_newcomers() {
    for (auto it = conns.begin(); newcomers > 0 && conns.size() - newcomers < settled_share && it != conns.end(); ++it) {
        Connection& c = *it->second;
        if (!c.newcomer) continue;
        c.newcomer = false;
        --newcomers;
        if (c.kept_grace.exchange(false)) --kept_graces;
    }
}

// A newcomer whose header has come whole keeps the full grace while fewer than the bound do.
void Server::Impl::keep_grace(Connection& c) {
    if (!c.newcomer || c.kept_grace) return;
    std::lock_guard lk(mu);
    if (!c.newcomer || kept_graces >= kept_grace_bound) return;
    c.kept_grace = true;
    ++kept_graces;
}

void Server::Impl::unregister(std::uint64_t id) {
    bool trim = false;
    {
        std::lock_guard lk(mu);
        if (auto it = conns.find(id); it != conns.end()) {
            if (it->second->newcomer) --newcomers;
            if (it->second->kept_grace) --kept_graces;
            conns.erase(it);
        }
        settle_newcomers();
        const std::size_t open = conns.size();
        if (wave_peak >= kTrimWave && open <= trim_mark / 2) {
            trim = true;
            trim_mark = open;
            if (open < kTrimWave / 8) wave_peak = open;
        }
        cv.notify_all();
    }
    if (trim) ::malloc_trim(0);
}

bool Server::Impl::hold_answer(Connection& c) {
    std::lock_guard lk(mu);
    if (c.cut) return false;
    c.answer_held = true;
    return true;
}

void Server::Impl::end_answer_hold(Connection& c) {
    std::lock_guard lk(mu);
    if (!c.answer_held) return;
    c.answer_held = false;
    cv.notify_all();
}

std::size_t Server::Impl::cut_unheld() {
    std::size_t closed = 0;
    for (auto& [id, c] : conns) {
        if (c->answer_held || c->cut) continue;
        c->cut = true;
        close_connection(c, false);
        ++closed;
    }
    return closed;
}

asio::awaitable<void> Server::Impl::write_response(Connection& c, FieldAlloc fields, Response res, unsigned version,
                                                   bool head, bool keep) {
    Reply r(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields));
    r.version(version);
    r.result(static_cast<unsigned>(res.status));
    for (auto& [n, v] : res.headers.items()) r.insert(n, v);
    for (auto& [n, v] : opts.reply_headers.items())
        if (!res.headers.has(n)) r.insert(n, v);
    r.body() = std::move(res.body);
    r.keep_alive(keep);
    r.prepare_payload();
    // The header as Beast's serializer writes it goes into the connection's buffer; header and body
    // then go out together.
    c.reply_head.clear();
    Fields::writer header(r.base(), r.version(), r.result_int());
    auto header_text = header.get();
    for (auto piece : beast::buffers_range_ref(header_text))
        c.reply_head.append(static_cast<const char*>(piece.data()), piece.size());
    std::array<asio::const_buffer, 2> pieces{asio::buffer(c.reply_head),
                                             head ? asio::const_buffer() : asio::buffer(r.body())};
    // The stall bound restarts with each piece the peer takes, not once for the whole reply; the reply's
    // progress is what the peer has taken of it.
    auto each_piece = [&c, stall = opts.stall_timeout, taken = std::size_t{0}](const beast::error_code& write_ec,
                                                                               std::size_t sent) mutable -> std::size_t {
        if (write_ec) return 0;
        c.add_progress(sent - taken);
        taken = sent;
        c.expires_after(stall);
        return std::numeric_limits<std::size_t>::max();
    };
    c.begin_progress(Clock::now());
    c.waiting = PeerWait::reply;
    co_await asio::async_write(c.socket, pieces, each_piece, kUseTuple);
    c.waiting = PeerWait::none;
    c.expires_never();
}

// Waits until nothing sent to the peer waits for room in it (bytes the system has not sent, as the peer's
// receive window is full: it is not reading), as a reply it has not taken, its progress what leaves the
// queue. Bytes sent and not yet acknowledged do not count: a peer that reads may delay its
// acknowledgement. False when the connection ended meanwhile.
asio::awaitable<bool> Server::Impl::replies_taken(Connection& c) {
    const auto queued = [&c] {
        int bytes = 0;
        return ::ioctl(c.socket.native_handle(), SIOCOUTQNSD, &bytes) == 0 ? std::max(bytes, 0) : 0;
    };
    int left = queued();
    if (left == 0) co_return true;
    c.begin_progress(Clock::now());
    c.waiting = PeerWait::reply;
    c.expires_after(opts.stall_timeout);
    asio::steady_timer pause(c.socket.get_executor());
    Clock::duration interval = kRoomPoll;
    while (left > 0 && c.socket.is_open() && !stopping) {
        pause.expires_after(interval);
        co_await pause.async_wait(kUseTuple);
        const int now_left = queued();
        if (now_left < left) {
            c.add_progress(static_cast<std::size_t>(left - now_left));
            c.expires_after(opts.stall_timeout);
            interval = kRoomPoll;
        } else {
            interval = std::min<Clock::duration>(interval * 2, kAcceptPauseLongest);
        }
        left = now_left;
    }
    c.waiting = PeerWait::none;
    c.expires_never();
    co_return left == 0 && c.socket.is_open();
}

// Closing a socket with unread request bytes makes the peer see a reset, which can swallow the reply
// it has not read yet; so stop sending, read for a short while, then close.
asio::awaitable<void> Server::Impl::linger(Connection& c) {
    beast::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16 * 1024> junk;
    if (c.giving_way) {
        // A connection that gave way to another client ends at once: what its peer sent meanwhile is taken
        // in without waiting, so that closing does not cut its reply off with a reset.
        while (!ec && c.socket.available(ec) > 0) c.socket.read_some(asio::buffer(junk), ec);
        co_return;
    }
    c.waiting = PeerWait::reply;
    c.expires_after(kLingerTime);
    for (;;) {
        auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(junk), kUseTuple);
        if (rec) break;
    }
}

// `self` is never read: held in the coroutine frame, it keeps the server alive while the session runs.
asio::awaitable<void> Server::Impl::session([[maybe_unused]] std::shared_ptr<Impl> self,
                                            std::shared_ptr<Connection> c) {
    beast::flat_buffer buffer;
    std::string remote;
    {
        beast::error_code ec;
        auto ep = c->socket.remote_endpoint(ec);
        if (!ec) remote = ep.address().to_string();
    }
    // The first request's header bound runs from the connection's opening, and so does the wait for it.
    c->expires_after(opts.header_timeout);
    c->begin_progress(Clock::now());
    bool first = true;
    try {
        for (;;) {
            std::pmr::monotonic_buffer_resource field_arena(c->field_memory.data(), c->field_memory.size());
            FieldAlloc fields(&field_arena);
            Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields));
            detail::prepare_parser(parser, opts.header_limit);
            c->idle = buffer.size() == 0;
            c->waiting = PeerWait::request;
            if (stopping) break;
            if (!first) {
                // The next request is answered only once the client has taken the replies before it: a
                // client that sends thousands of requests ahead and reads nothing has a few answered,
                // then waits as a reply that is not taken, judged by the pace rule, rather than keep the
                // loop at work and its connection busy.
                const bool taken = co_await replies_taken(*c);
                if (!taken || stopping) break;
            }
            if (!first && buffer.size() > 0) {
                // A request its client sent ahead is answered at the loop's next turn, after what else is
                // ready there, beside every other connection of the loop and the accept loop.
                co_await asio::post(c->socket.get_executor(), asio::use_awaitable);
                if (stopping) break;
            }
            if (!first) {
                if (buffer.size() == 0) {
                    // Between requests: wait for the next one's first byte, then bound its header.
                    c->expires_after(opts.idle_timeout);
                    c->begin_progress(Clock::now());
                    auto [wait_ec, got] = co_await c->socket.async_read_some(buffer.prepare(4096), kUseTuple);
                    if (wait_ec) break;
                    buffer.commit(got);
                }
                c->begin_progress(Clock::now());
                c->add_progress(buffer.size());
                c->expires_after(opts.header_timeout);
            }
            first = false;
            // The header is parsed from what has already arrived (a whole request, usually), and read
            // from the socket only for what is still missing.
            beast::error_code ec;
            std::size_t header_bytes = 0;
            while ((ec = detail::put_header(parser, buffer, header_bytes, opts.header_limit)) == bhttp::error::need_more) {
                auto [read_ec, n] = co_await c->socket.async_read_some(buffer.prepare(kHeaderRead), kUseTuple);
                if (read_ec) {
                    ec = read_ec;  // the connection ended or its bound passed: no reply
                    break;
                }
                buffer.commit(n);
                // A request's progress counts from its first byte: a client that opened its connection
                // ahead of time (as browsers do) is not the slower for it.
                if (c->progress_bytes() == 0) c->begin_progress(Clock::now());
                c->add_progress(n);
            }
            c->idle = false;
            c->waiting = PeerWait::none;
            if (ec) {
                if (auto refusal = detail::header_refusal(ec)) {
                    co_await write_response(*c, fields, std::move(*refusal), 11, false, false);
                    co_await linger(*c);
                }
                break;
            }
            if (auto refusal = detail::transfer_coding_refusal(parser.get())) {
                co_await write_response(*c, fields, std::move(*refusal), parser.get().version(), false, false);
                co_await linger(*c);
                break;
            }
            keep_grace(*c);
            c->expires_never();
            ConnectionBody connection_body(c, parser, buffer, opts, body_memory, body_places, spool_folder);
            auto* body = &connection_body;
            Response res;
            bool head = false;
            {
                Request req = detail::to_request(parser.get(), remote);
                head = req.method == "HEAD";
                // Not owned: the request and its handler's coroutine end before this block does.
                req.attach_body(std::shared_ptr<BodySource>(std::shared_ptr<void>(), body), parser.is_done());
                req.set_answer_hold([this, held = c.get()] { return hold_answer(*held); });
                try {
                    res = co_await router->handle(req);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "request %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
                    res = Response::text(500, "internal server error");
                }
            }
            // The request and the body it held are gone: their room goes back before the reply is written.
            body->release();
            bool keep = parser.get().keep_alive() && !stopping;
            if (keep && !parser.is_done() && !body->failed()) {
                // A body that nobody read is taken in only as far as it has come: the reply does not wait
                // for it, and without all of it the connection ends after the reply.
                auto len = parser.content_length();
                bool expects = iequals(parser.get()[bhttp::field::expect], "100-continue");
                if (len && *len <= kDiscardLimit && !expects) {
                    keep = co_await body->discard(kDiscardLimit);
                } else {
                    keep = false;
                }
            }
            body->release();
            if (body->failed()) keep = false;
            co_await write_response(*c, fields, std::move(res), parser.get().version(), head, keep);
            // Written (or the client gone): a shutdown past its bound may close the connection now.
            end_answer_hold(*c);
            if (!keep) {
                if (!parser.is_done()) co_await linger(*c);
                break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "connection failed: %s\n", e.what());
    }
    c->stop_timer();
    c->close();
    unregister(c->id);
}

Result<std::unique_ptr<Server>> Server::bind(Runtime& runtime, std::shared_ptr<const Router> router,
                                             ServerOptions options) {
    auto spool_folder = detail::prepare_spool_folder(options.body_spool_root, options.body_spool_dir);
    if (!spool_folder) return std::unexpected(std::move(spool_folder.error()));
    auto impl = std::make_shared<Impl>(runtime, std::move(router), std::move(options));
    impl->spool_folder = std::move(*spool_folder);
    beast::error_code ec;
    auto address = asio::ip::make_address(impl->opts.address, ec);
    if (ec) return fail("invalid listen address " + impl->opts.address + ": " + ec.message());
    tcp::endpoint ep(address, impl->opts.port);
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec.message());
    impl->port = impl->acceptor.local_endpoint(ec).port();
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    if (!impl_->stopping) shutdown(std::chrono::milliseconds(0));
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::start() {
    std::lock_guard lk(impl_->mu);
    if (impl_->started || impl_->stopping) return;
    impl_->started = true;
    impl_->accepting = true;
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(impl_), asio::detached);
}

std::size_t Server::open_connections() const {
    std::lock_guard lk(impl_->mu);
    return impl_->conns.size();
}

bool Server::shutdown(std::chrono::milliseconds bound) {
    auto& I = *impl_;
    I.stopping = true;
    // With the runtime's threads stopped nothing posted below would run; the connections left are
    // closed when the runtime is destroyed.
    if (I.runtime.impl().halted()) {
        std::lock_guard lk(I.mu);
        return I.conns.empty();
    }
    auto self = impl_;
    asio::post(I.acceptor.get_executor(), [self] {
        beast::error_code ec;
        self->acceptor.close(ec);
    });
    std::unique_lock lk(I.mu);
    for (auto& [id, c] : I.conns) close_connection(c, true);
    auto done = [&] { return I.conns.empty() && !I.accepting; };
    bool clean = I.cv.wait_for(lk, bound, done);
    if (!clean) {
        // A request held until answered began what cannot be taken back: its reply is waited for
        // however long it takes (its connection then ends as any other after its reply), and no
        // connection is closed before, so that whatever those handlers answer late reaches its client
        // first. Then the rest are closed, and have a moment to go.
        auto none_held = [&] {
            return std::none_of(I.conns.begin(), I.conns.end(), [](const auto& e) { return e.second->answer_held; });
        };
        I.cv.wait(lk, [&] { return done() || none_held(); });
        I.cut_unheld();
        I.cv.wait_for(lk, std::chrono::seconds(2), done);
    }
    return clean;
}

}  // namespace fdn::http
