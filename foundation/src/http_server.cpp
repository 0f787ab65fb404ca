// Connections of the HTTP server: Boost.Beast on the Runtime's event loops, one coroutine per
// connection on the loop it was handed to (each loop is run by one thread, so a connection's steps
// never run at once).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "foundation/fs.hpp"
#include "foundation/http_server.hpp"
#include "foundation/text.hpp"
#include "http_framing.hpp"
#include "owned_fd.hpp"
#include "runtime_impl.hpp"

namespace fdn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using fdn::detail::Fd;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// A body that its handler did not read is still read (and dropped) up to this size so the
// connection can carry the next request; a larger one ends the connection after the reply.
constexpr std::size_t kDiscardLimit = 64 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(2);
// How much one read of a request's header asks for.
constexpr std::size_t kHeaderRead = 16 * 1024;
// And of its body, as Beast's own reads ask.
constexpr std::size_t kBodyRead = 64 * 1024;
// Waits between attempts to accept while the process is out of descriptors: short, as closed idle
// connections free some at once, and growing while none come free.
constexpr auto kAcceptPauseFirst = std::chrono::milliseconds(10);
constexpr auto kAcceptPauseLongest = std::chrono::milliseconds(500);
// At most this many connections without a request are closed at one failed accept.
constexpr std::size_t kShedBatch = 32;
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

namespace {

std::string buffer_failure(const beast::error_code& ec) {
    return "Failed to buffer the request body: " + ec.message();
}

}  // namespace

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
using detail::BodyStep;
using detail::FieldAlloc;
using detail::Fields;
using detail::kFieldMemory;
using detail::Parser;
using Reply = bhttp::response<bhttp::string_body, Fields>;

using Clock = std::chrono::steady_clock;
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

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

// Closes the connection on its own loop when it still has no request in progress (or always).
void close_connection(const std::shared_ptr<Connection>& c, bool only_idle) {
    asio::post(c->socket.get_executor(), [c, only_idle] {
        if (!only_idle || c->idle) c->close();
    });
}


constexpr auto kRoomPoll = std::chrono::milliseconds(20);

class DiscardSink final : public BodySink {
public:
    Task<Result<>> write(std::string_view) override { co_return Result<>{}; }
};

// A failure of the server's own spool file, which is never the client's: 503 with its cause when the
// server is short of disk, descriptors or memory, 500 otherwise.
Error spool_failure(std::string_view what, int code) {
    return Error("Failed to buffer the request body: " + std::string(what) + ": " + errno_text(code),
                 is_shortage(code) ? 503 : 500);
}

// Where spool files are made: a folder held open since bind(), so that a file is always made in the
// folder that was prepared, whatever has come to stand at its path since; or, without one, the
// system's temporary folder by its path. The folder always looks empty, its files having no names, so
// a user or a cleaning tool may remove it while the service runs: the folder at its path is then
// reached again the way bind() reached it, and the held one replaced.
class SpoolFolder {
public:
    SpoolFolder() = default;
    // `names`: the path below `root`, one name each; `held`: that folder, open (none: `path` by its path).
    SpoolFolder(std::string root, std::vector<std::string> names, std::string path, Fd held);

    // A new file without a name in the folder, open for reading and writing; a failure as the request's
    // 503 or 500.
    Result<int> make_file() const;

private:
    struct Held {
        std::mutex mu;
        std::shared_ptr<const Fd> folder;  // a spool file being made may still use the one replaced
    };
    std::string root_;
    std::vector<std::string> names_;
    std::string path_;
    std::unique_ptr<Held> held_;
};

// The bytes of a body read whole past its first piece, in a file of the server's spool folder that has
// no name (or loses it as soon as it is made): it goes with its descriptor however the request ends,
// and a crash leaves nothing behind but, at worst, a named file that the next start removes.
class SpoolFile {
public:
    SpoolFile() = default;
    ~SpoolFile() { close(); }
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    std::uint64_t size() const { return size_; }

    Task<Result<>> append(const SpoolFolder& folder, std::string_view piece) {
        const std::uint64_t at = size_;
        auto written = co_await try_run_blocking([this, &folder, piece, at]() -> Result<> {
            if (fd_ < 0) fd_ = TRY(folder.make_file());
            std::size_t done = 0;
            while (done < piece.size()) {
                const ssize_t n = ::pwrite(fd_, piece.data() + done, piece.size() - done, static_cast<off_t>(at + done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::unexpected(spool_failure("cannot write the spooled request body", n < 0 ? errno : EIO));
                done += static_cast<std::size_t>(n);
            }
            return Result<>{};
        });
        if (!written) co_return std::unexpected(std::move(written.error()));
        size_ += piece.size();
        co_return Result<>{};
    }

    // Appends the whole file to `out`.
    Task<Result<>> read_into(std::string& out) {
        auto read = co_await try_run_blocking([this, &out]() -> Result<> {
            const std::size_t base = out.size();
            out.resize(base + static_cast<std::size_t>(size_));
            std::uint64_t done = 0;
            while (done < size_) {
                const ssize_t n = ::pread(fd_, out.data() + base + done, static_cast<std::size_t>(size_ - done),
                                          static_cast<off_t>(done));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return std::unexpected(spool_failure("cannot read the spooled request body", n < 0 ? errno : EIO));
                done += static_cast<std::uint64_t>(n);
            }
            return Result<>{};
        });
        co_return read;
    }

    // Closing frees the file's blocks; the spool's disk room goes back with the body's claim after this.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        size_ = 0;
    }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The request bodies being read at once, within ServerOptions::max_bodies. Safe from any thread.
class BodyPlaces {
public:
    explicit BodyPlaces(std::size_t bound) : bound_(bound) {}
    bool take() {
        std::size_t used = used_.load();
        do {
            if (used >= bound_) return false;
        } while (!used_.compare_exchange_weak(used, used + 1));
        return true;
    }
    void give() { used_.fetch_sub(1); }

private:
    const std::size_t bound_;
    std::atomic<std::size_t> used_{0};
};

// The body of the request at hand, read from the connection when the handler asks for it. Memory holds
// one piece of it at a time, taken from the server's body memory as its bytes arrive: a streamed body's
// piece goes to the handler's sink, and a body read whole keeps its first piece and spools the rest to
// a file, reading it back whole (in memory taken then) once all of it has come. A piece is handed on
// before the body waits for its client, and its memory goes back, so a client's pace holds a
// connection and spool disk, never memory. Everything goes back when the request ends.
class ConnectionBody final : public BodySource {
public:
    ConnectionBody(std::shared_ptr<Connection> c, Parser& p, beast::flat_buffer& b, const ServerOptions& o,
                   BodyMemory& memory, BodyPlaces& places, const SpoolFolder& folder)
        : c_(std::move(c)), parser_(p), buffer_(b), opts_(o), memory_(memory), places_(places), folder_(folder) {}
    ~ConnectionBody() { release(); }
    ConnectionBody(const ConnectionBody&) = delete;
    ConnectionBody& operator=(const ConnectionBody&) = delete;

    bool failed() const { return failed_; }

    // Frees the bytes held here, removes the spool file and gives their room back. The request that may
    // hold the body read whole has ended before.
    void release() {
        std::string().swap(parser_.get().body().bytes);
        parser_.get().body().room = 0;
        spool_.close();
        if (claim_) memory_.leave(*claim_);
        claim_.reset();
        give_place();
    }

    Task<Result<std::string>> read(std::size_t limit) override {
        auto& held = parser_.get().body();
        if (parser_.is_done() && spool_.size() == 0) co_return std::move(held.bytes);
        Spooler spooler(*this);
        auto filled = co_await fill(limit, spooler, detail::kHeldPiece, Pace::wait, true);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
        if (spool_.size() == 0) co_return std::move(held.bytes);
        // All of it has come: it comes back from the spool in room taken for its whole length.
        const std::size_t whole = static_cast<std::size_t>(spool_.size() + held.bytes.size());
        memory_.arrived(*claim_);
        if (whole > held.room) {
            const bool room = co_await take_room(whole - held.room, Pace::wait, false);
            if (!room) co_return refuse(memory_full());
        }
        held.room = std::max(held.room, whole);
        std::string body;
        body.reserve(whole);
        auto back = co_await spool_.read_into(body);
        if (!back) co_return refuse(std::move(back.error()));
        body.append(held.bytes);
        std::string().swap(held.bytes);
        spool_.close();
        give_place();
        co_return body;
    }

    Task<Result<std::uint64_t>> stream(std::size_t limit, BodySink& sink) override {
        co_return co_await fill(limit, sink, detail::kStreamPiece, Pace::wait);
    }

    // Takes in a body that its handler left unread (up to `limit`) so that the connection can carry the
    // next request, from what has already arrived only: the reply never waits for a body it does not
    // need. False when the body is not all here (the connection then ends after the reply).
    Task<bool> discard(std::size_t limit) {
        DiscardSink sink;
        auto r = co_await fill(limit, sink, detail::kStreamPiece, Pace::arrived);
        co_return r.has_value();
    }

private:
    // How reading may wait: for room and for the client (reading a body a handler asked for), or for
    // neither (taking in what has arrived of a body nobody reads).
    enum class Pace { wait, arrived };

    // A body read whole: its first piece stays in memory while nothing else came and the client kept
    // pace; the pieces after it, and then that one, go to the spool file, which takes disk from the
    // server's bound as it grows.
    class Spooler final : public BodySink {
    public:
        explicit Spooler(ConnectionBody& body) : body_(body) {}
        Task<Result<>> write(std::string_view piece) override {
            // The awaits stand alone: g++ 12 ends temporaries too early in a co_await inside a condition.
            const bool room = co_await body_.take_disk(piece.size());
            if (!room) co_return std::unexpected(disk_full());
            auto appended = co_await body_.spool_.append(body_.folder_, piece);
            co_return appended;
        }

    private:
        ConnectionBody& body_;
    };

    static Error too_large() { return Error("Failed to buffer the request body: length limit exceeded", 413); }
    static Error memory_full() {
        return Error("Failed to buffer the request body: the bodies of requests in progress fill the memory set aside "
                     "for them; try again later",
                     503);
    }
    static Error disk_full() {
        return Error("Failed to buffer the request body: the bodies of requests in progress fill the disk space set "
                     "aside for them; try again later",
                     503);
    }
    static Error no_place() {
        return Error("Failed to buffer the request body: the request bodies in progress hold the file descriptors set "
                     "aside for them; try again later",
                     503);
    }
    static Error not_arrived() { return Error("Failed to buffer the request body: it has not all arrived", 400); }
    // A refused body lets go of its room at once, not after its reply has gone out.
    std::unexpected<Error> refuse(Error e) {
        failed_ = true;
        release();
        return std::unexpected(std::move(e));
    }

    // A body holds one of the server's places for bodies from its first piece handed on while it still
    // arrives, as it holds a file from then on (its spool file, or the file its handler streams it
    // to), to its end. None is needed while it holds no file, nor for one that has all come by then,
    // whose file is written at the server's pace. Without a free place the body is refused at once,
    // so that its connection does not wait on bodies that may take their clients' time.
    bool hold_place() {
        if (placed_ || parser_.is_done()) return true;
        placed_ = places_.take();
        return placed_;
    }
    void give_place() {
        if (placed_) places_.give();
        placed_ = false;
    }

    // Hands `bytes` on to `sink`, holding a place first where the sink is a file (Pace::wait).
    Task<Result<>> hand_on(BodySink& sink, std::string_view bytes, Pace pace) {
        if (pace == Pace::wait && !hold_place()) co_return std::unexpected(no_place());
        co_return co_await sink.write(bytes);
    }

    // Reads the body to its end, handing it to `sink` in pieces of at most `piece` bytes; with
    // `keep_small`, a body that fits in one piece stays in memory and is never handed on. The number of
    // bytes handed on.
    Task<Result<std::uint64_t>> fill(std::size_t limit, BodySink& sink, std::size_t piece, Pace pace,
                                     bool keep_small = false) {
        auto& held = parser_.get().body();
        if (parser_.is_done() && held.bytes.empty()) co_return std::uint64_t{0};
        auto begun = co_await begin(limit, pace);
        if (!begun) co_return std::unexpected(std::move(begun.error()));
        const std::size_t cap = detail::body_cap(parser_.content_length(), limit, piece);
        std::uint64_t handed = 0;
        bool kept_waiting = false;  // a small piece is kept while the body waits for its client
        for (;;) {
            switch (detail::next_body_step(parser_.is_done(), held, cap)) {
                case BodyStep::done:
                    co_return handed;
                case BodyStep::grow: {
                    const std::size_t room = detail::next_room(held.room, cap);
                    const bool taken = co_await take_room(room - held.room, pace);
                    if (!taken) co_return refuse(memory_full());
                    held.room = room;
                    held.bytes.reserve(room);
                    break;
                }
                case BodyStep::flush: {
                    if (keep_small && parser_.is_done() && handed == 0) co_return handed;
                    auto written = co_await hand_on(sink, held.bytes, pace);
                    if (!written) co_return refuse(std::move(written.error()));
                    handed += held.bytes.size();
                    held.bytes.clear();
                    break;
                }
                case BodyStep::read: {
                    if (pace == Pace::arrived) {
                        auto more = take_arrived();
                        if (!more) co_return refuse(std::move(more.error()));
                        break;
                    }
                    auto came = co_await read_some(held.room > 0 && !kept_waiting);
                    if (kept_waiting) {
                        kept_waiting = false;
                        memory_.stop_waiting(*claim_);
                    }
                    if (!came) co_return refuse(std::move(came.error()));
                    if (*came) break;
                    // Nothing more is here: before the body waits for its client, what it holds goes on
                    // (to the spool file, for a body read whole) and its memory goes back, so however
                    // slowly a client sends, it holds a connection and disk, never memory that another
                    // request needs. A small piece of a body that holds no file yet stays, in memory
                    // of its exact size, while the waiting bodies' share allows: opening a file for it
                    // would hold a descriptor instead.
                    if (!held.bytes.empty() && handed == 0 && held.bytes.size() <= detail::kWaitingPiece &&
                        memory_.wait_keeping(*claim_, held.bytes.size())) {
                        std::string(held.bytes).swap(held.bytes);
                        memory_.give_back(*claim_, held.room - held.bytes.size());
                        held.room = held.bytes.size();
                        kept_waiting = true;
                        break;
                    }
                    if (!held.bytes.empty()) {
                        auto written = co_await hand_on(sink, held.bytes, pace);
                        if (!written) co_return refuse(std::move(written.error()));
                        handed += held.bytes.size();
                    }
                    std::string().swap(held.bytes);
                    memory_.give_back(*claim_, held.room);
                    held.room = 0;
                    break;
                }
            }
        }
    }

    // The length check, the body's place in the server's body memory and the interim reply that a
    // client waiting for it needs before it sends the body.
    Task<Result<>> begin(std::size_t limit, Pace pace) {
        const auto length = parser_.content_length();
        if (length && *length > limit) co_return refuse(too_large());
        if (!claim_) claim_ = memory_.enter();
        auto expect = parser_.get()[bhttp::field::expect];
        if (pace == Pace::wait && parser_.get().version() >= 11 && iequals(expect, "100-continue") && !continued_) {
            continued_ = true;
            static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
            c_->expires_after(opts_.stall_timeout);
            auto [ec, n] = co_await asio::async_write(c_->socket, asio::buffer(k100.data(), k100.size()), kUseTuple);
            c_->expires_never();
            if (ec) co_return refuse(Error(buffer_failure(ec), 400));
        }
        parser_.body_limit(limit);
        co_return Result<>{};
    }

    // Waits until `take` grants what it asks for, up to the server's bound (not at all at Pace::arrived);
    // false when it never did. Nothing is taken from another body meanwhile: each holds at most a piece,
    // and the bodies read back whole are their handlers' to end, at the server's pace.
    template <class Take>
    Task<bool> wait_for(Take take, Pace pace) {
        const auto deadline = Clock::now() + opts_.body_wait;
        std::optional<Timer> pause;
        for (;;) {
            const auto grant = take();
            if (grant == BodyMemory::Grant::taken) co_return true;
            if (grant == BodyMemory::Grant::refused || pace == Pace::arrived || Clock::now() >= deadline)
                co_return false;
            if (!pause) pause.emplace(c_->socket.get_executor());
            pause->expires_after(kRoomPoll);
            co_await pause->async_wait(kUseTuple);
        }
    }
    Task<bool> take_room(std::size_t more, Pace pace, bool arriving = true) {
        return wait_for([this, more, arriving] { return memory_.take(*claim_, more, arriving); }, pace);
    }
    Task<bool> take_disk(std::size_t more) {
        return wait_for([this, more] { return memory_.take_disk(*claim_, more); }, Pace::wait);
    }

    // Whether the connection's socket holds no byte that has not been read yet.
    bool nothing_waiting() const {
        beast::error_code ec;
        const std::size_t ready = c_->socket.available(ec);
        return ec || ready == 0;
    }

    // One read from the connection into the body, as Beast's async_read_some does it but with each
    // parse through put_body. A slow body is fine as long as bytes keep coming (the bound restarts with
    // each read). With `unless_waiting`, it does not wait for the client: when the socket holds nothing,
    // it answers whether the parser took any bytes from what the connection's buffer held. True
    // otherwise.
    Task<Result<bool>> read_some(bool unless_waiting) {
        c_->expires_after(opts_.stall_timeout);
        const std::uint64_t before = taken_;
        beast::error_code ec;
        while ((ec = detail::put_body(parser_, buffer_, taken_)) == bhttp::error::need_more) {
            if (unless_waiting && nothing_waiting()) {
                c_->expires_never();
                co_return taken_ != before;
            }
            const std::size_t size = beast::read_size(buffer_, kBodyRead);
            if (size == 0) {
                ec = bhttp::error::buffer_overflow;
                break;
            }
            auto [read_ec, n] = co_await c_->socket.async_read_some(buffer_.prepare(size), kUseTuple);
            buffer_.commit(n);
            if (read_ec == asio::error::eof) {
                parser_.put_eof(ec);  // the header has come: a body without its end is a partial message
                break;
            }
            if (read_ec) {
                ec = read_ec;
                break;
            }
        }
        c_->expires_never();
        if (ec == bhttp::error::body_limit) co_return std::unexpected(too_large());
        if (ec) co_return fail(buffer_failure(ec), 400);
        co_return true;
    }

    // Parses into the body what has already arrived, in the connection's buffer or waiting in its
    // socket, never waiting for more. The parser's limit bounds what is taken.
    Result<> take_arrived() {
        const std::uint64_t taken = taken_;
        beast::error_code ec = detail::put_body(parser_, buffer_, taken_);
        if (ec == bhttp::error::need_more) {
            beast::error_code read_ec;
            const std::size_t ready = c_->socket.available(read_ec);
            const std::size_t size = std::min(ready, beast::read_size(buffer_, kBodyRead));
            if (!read_ec && size > 0) {
                // As much as the socket holds: this read does not wait.
                const std::size_t n = c_->socket.read_some(buffer_.prepare(size), read_ec);
                buffer_.commit(n);
                if (!read_ec) ec = detail::put_body(parser_, buffer_, taken_);
            }
        }
        if (ec == bhttp::error::body_limit) return std::unexpected(too_large());
        if (ec && ec != bhttp::error::need_more) return fail(buffer_failure(ec), 400);
        // Nothing taken, so no byte of the body came either.
        if (!parser_.is_done() && !parser_.get().body().wanted && taken_ == taken)
            return std::unexpected(not_arrived());
        return Result<>{};
    }

    std::shared_ptr<Connection> c_;
    Parser& parser_;
    beast::flat_buffer& buffer_;
    const ServerOptions& opts_;
    BodyMemory& memory_;
    BodyPlaces& places_;
    const SpoolFolder& folder_;
    std::shared_ptr<BodyMemory::Claim> claim_;
    SpoolFile spool_;
    std::uint64_t taken_ = 0;  // the body's bytes the parser has taken
    bool failed_ = false;
    bool continued_ = false;
    bool placed_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(Runtime& rt, std::shared_ptr<const Router> r, ServerOptions o)
        : runtime(rt),
          router(std::move(r)),
          opts(std::move(o)),
          ceiling(opts.max_connections ? opts.max_connections : share_of_file_limit(5)),
          tick(std::max<Clock::duration>(std::min({opts.header_timeout, opts.idle_timeout, opts.stall_timeout}),
                                         std::chrono::milliseconds(1))),
          acceptor(rt.impl().loops.front()->get_executor()),
          body_memory(opts.body_memory_limit, opts.body_disk_limit),
          body_places(opts.max_bodies ? opts.max_bodies : share_of_file_limit(2)) {}

    Runtime& runtime;
    std::shared_ptr<const Router> router;
    ServerOptions opts;
    std::size_t ceiling;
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
    std::size_t wave_peak = 0;   // the most connections open at once in the current wave
    std::size_t trim_mark = 0;   // open connections at the last trim, or more opened since
    bool accepting = false;

    asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
    asio::awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<Connection> c);
    asio::awaitable<void> write_response(Connection& c, FieldAlloc fields, Response res, unsigned version, bool head,
                                         bool keep);
    asio::awaitable<void> linger(Connection& c);
    void unregister(std::uint64_t id);
    void close_oldest_idle(std::size_t count);
    std::size_t open_count() const {
        std::lock_guard lk(mu);
        return conns.size();
    }
};

asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Impl> self) {
    asio::steady_timer backoff(acceptor.get_executor());
    auto pause = kAcceptPauseFirst;
    for (;;) {
        // At the ceiling, a client waiting in the listen queue makes room be made by closing connections
        // that have no request in progress; while none can be closed, it waits there until a
        // connection ends.
        if (open_count() >= ceiling) {
            auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kUseTuple);
            if (stopping || wait_ec == asio::error::operation_aborted || wait_ec == asio::error::bad_descriptor) break;
            if (const std::size_t open = open_count(); open >= ceiling) {
                close_oldest_idle(open - ceiling + 1);
                backoff.expires_after(kRoomPoll);
                co_await backoff.async_wait(kUseTuple);
            }
            continue;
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
            if (out_of_descriptors(ec)) {
                std::size_t idle = 0;
                {
                    std::lock_guard lk(mu);
                    for (auto& [id, c] : conns) idle += c->idle ? 1 : 0;
                }
                close_oldest_idle(std::clamp<std::size_t>(idle / 8, 1, kShedBatch));
            }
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
        auto c = std::make_shared<Connection>(std::move(sock), tick);
        {
            std::lock_guard lk(mu);
            c->id = next_id++;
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

// Connections are kept by id, which grows with each accept: the first found are the oldest. A new
// connection is not idle until its session has started, so the one just accepted is never picked.
void Server::Impl::close_oldest_idle(std::size_t count) {
    std::lock_guard lk(mu);
    for (auto it = conns.begin(); count > 0 && it != conns.end(); ++it) {
        if (!it->second->idle) continue;
        close_connection(it->second, true);
        --count;
    }
}

void Server::Impl::unregister(std::uint64_t id) {
    bool trim = false;
    {
        std::lock_guard lk(mu);
        conns.erase(id);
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
    // The stall bound restarts with each piece the peer takes, not once for the whole reply.
    auto each_piece = [&c, stall = opts.stall_timeout](const beast::error_code& write_ec, std::size_t) -> std::size_t {
        if (write_ec) return 0;
        c.expires_after(stall);
        return std::numeric_limits<std::size_t>::max();
    };
    co_await asio::async_write(c.socket, pieces, each_piece, kUseTuple);
    c.expires_never();
}

// Closing a socket with unread request bytes makes the peer see a reset, which can swallow the reply
// it has not read yet; so stop sending, read for a short while, then close.
asio::awaitable<void> Server::Impl::linger(Connection& c) {
    beast::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.expires_after(kLingerTime);
    std::array<char, 16 * 1024> junk;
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
    // The first request's header bound runs from the connection's opening.
    c->expires_after(opts.header_timeout);
    bool first = true;
    try {
        for (;;) {
            std::pmr::monotonic_buffer_resource field_arena(c->field_memory.data(), c->field_memory.size());
            FieldAlloc fields(&field_arena);
            Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(fields));
            detail::prepare_parser(parser, opts.header_limit);
            c->idle = buffer.size() == 0;
            if (stopping) break;
            if (!first) {
                if (buffer.size() == 0) {
                    // Between requests: wait for the next one's first byte, then bound its header.
                    c->expires_after(opts.idle_timeout);
                    auto [wait_ec, got] = co_await c->socket.async_read_some(buffer.prepare(4096), kUseTuple);
                    if (wait_ec) break;
                    buffer.commit(got);
                }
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
            }
            c->idle = false;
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

namespace {


// Folders nested deeper than this in the spool folder are left as they are: emptying holds a
// descriptor for each folder it is in.
constexpr int kDeepestEmptied = 256;
// Of the things a start could not remove from the spool folder, the log names this many and counts the rest.
constexpr std::size_t kLeftoversNamed = 20;

std::string what_stands(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "something that is not a folder";
}

// What emptying the spool folder could not remove, told in the log. It stays, and the start goes on:
// the service never reads a name in that folder, so nothing left there can reach a request.
class Leftovers {
public:
    Leftovers() = default;
    Leftovers(const Leftovers&) = delete;
    Leftovers& operator=(const Leftovers&) = delete;
    ~Leftovers() {
        if (count_ > kLeftoversNamed)
            std::fprintf(stderr, "request body folder: %zu more things could not be removed and were left as they are\n",
                         count_ - kLeftoversNamed);
    }
    void note(const std::string& what) {
        if (++count_ <= kLeftoversNamed) std::fprintf(stderr, "request body folder: %s; it was left as it is\n", what.c_str());
    }

private:
    std::size_t count_ = 0;
};

// Removes what it can from the open folder `fd` (shown as `shown`), each name looked at as it is: a link
// is removed as a link, a folder entered through its own descriptor, never through a link. Whether all
// of it went.
bool empty_folder(int fd, const std::string& shown, int depth, Leftovers& left) {
    std::vector<std::string> names;
    {
        const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!dir) {
            const int err = errno;
            if (listed >= 0) ::close(listed);
            left.note("cannot list " + shown + ": " + errno_text(err));
            return false;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
    }
    bool all = true;
    for (const std::string& name : names) {
        const std::string path = shown + "/" + name;
        struct stat st{};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            left.note("cannot remove " + path + ": " + errno_text(errno));
            all = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kDeepestEmptied) {
                left.note("cannot remove " + path + ": folders nested more than " + std::to_string(kDeepestEmptied) +
                          " deep");
                all = false;
                continue;
            }
            Fd inner(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (inner.fd < 0) {
                left.note("cannot open " + path + ": " + errno_text(errno));
                all = false;
                continue;
            }
            // A folder that its own mode keeps closed is still ours to empty.
            (void)::fchmod(inner.fd, S_IRWXU);
            if (!empty_folder(inner.fd, path, depth + 1, left)) {
                all = false;  // what stays inside keeps the folder; it was told already
                continue;
            }
        }
        if (::unlinkat(fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            left.note("cannot remove " + path + ": " + errno_text(errno));
            all = false;
        }
    }
    return all;
}

// A failure to reach the spool folder with the system's cause: 503 when the system is short of
// something, 500 otherwise (the status is answered only to a request whose spool file needed it).
Error reach_failure(const std::string& what, int code) {
    return Error(what + ": " + errno_text(code), is_shortage(code) ? 503 : 500);
}

// The spool folder `names` below `root`, reached one name at a time from the root and made where
// missing. The folders above it may be links that the user made (a whole state kept elsewhere); the
// spool folder, which every start empties, is never reached through one: a link in its place is
// removed as a link, what it names left as it is, and a folder made there. It is set to 0700.
Result<Fd> reach_spool_folder(const std::string& root, const std::vector<std::string>& names) {
    if (auto made = create_folders(root); !made) {
        const int code = made.error().code;
        return fail(made.error().in("cannot make " + root).with_status(is_shortage(code) ? 503 : 500));
    }
    Fd at(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0) return fail(reach_failure("cannot open " + root, errno));
    std::string shown = root;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool last = i + 1 == names.size();
        shown += "/" + name;
        const mode_t mode = last ? S_IRWXU : 0755;
        struct stat st{};
        if (::fstatat(at.fd, name.c_str(), &st, last ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
            if (errno != ENOENT) return fail(reach_failure("cannot look at " + shown, errno));
            if (::mkdirat(at.fd, name.c_str(), mode) != 0 && errno != EEXIST)
                return fail(reach_failure("cannot make " + shown, errno));
        } else if (S_ISLNK(st.st_mode)) {
            if (::unlinkat(at.fd, name.c_str(), 0) != 0)
                return fail(reach_failure("cannot remove the symbolic link in its place", errno));
            if (::mkdirat(at.fd, name.c_str(), mode) != 0) return fail(reach_failure("cannot make " + shown, errno));
        } else if (!S_ISDIR(st.st_mode)) {
            return fail(what_stands(st.st_mode) + " is in the way at " + shown + "; it was left as it is", 500);
        }
        const int next = ::openat(at.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0));
        if (next < 0) return fail(reach_failure("cannot open " + shown, errno));
        at = Fd(next);
    }
    if (::fchmod(at.fd, S_IRWXU) != 0) return fail(reach_failure("cannot make " + shown + " private", errno));
    return at;
}

// The spool folder `relative` below `root`, reached as reach_spool_folder() does, emptied of what a
// crash left as far as it can be, and held open. Without a root, the system's temporary folder as it
// is: unnamed files leave nothing behind there.
Result<SpoolFolder> prepare_spool_folder(const std::string& root, std::string_view relative) {
    if (root.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        return SpoolFolder({}, {}, tmp && *tmp == '/' ? tmp : "/tmp", Fd());
    }
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= relative.size();) {
        const std::size_t end = std::min(relative.find('/', at), relative.size());
        const std::string_view name = relative.substr(at, end - at);
        if (name == "..") return fail("the request body folder " + std::string(relative) + " is not below its root");
        if (!name.empty() && name != ".") names.emplace_back(name);
        at = end + 1;
    }
    std::string folder = root;
    for (const auto& name : names) folder += "/" + name;
    if (names.empty()) return fail("the request body folder " + folder + " is its root: it is never emptied");
    auto held = reach_spool_folder(root, names);
    if (!held) return fail(Error::context("cannot make the request body folder " + folder, std::move(held.error())));
    {
        Leftovers left;
        (void)empty_folder(held->fd, folder, 0, left);
    }
    return SpoolFolder(root, std::move(names), std::move(folder), std::move(*held));
}

SpoolFolder::SpoolFolder(std::string root, std::vector<std::string> names, std::string path, Fd held)
    : root_(std::move(root)), names_(std::move(names)), path_(std::move(path)) {
    if (held.fd < 0) return;
    held_ = std::make_unique<Held>();
    held_->folder = std::make_shared<const Fd>(std::move(held));
}

// A new file without a name in the folder `at` (AT_FDCWD: the folder `path` by its path): its
// descriptor, or minus the system's error code.
int unnamed_file_in(int at, const std::string& path) {
    const bool by_path = at == AT_FDCWD;
    int fd = ::openat(at, by_path ? path.c_str() : ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -errno;
    // A file system without unnamed files: a named one, unnamed at once (through the held folder's
    // own descriptor, not its path).
    std::string name = (by_path ? path : "/proc/self/fd/" + std::to_string(at)) + "/lw-request-body-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return -errno;
    ::unlink(name.c_str());
    return fd;
}

Result<int> SpoolFolder::make_file() const {
    const std::string what = "cannot make a spool file for the request body in " + path_;
    if (!held_) {
        const int fd = unnamed_file_in(AT_FDCWD, path_);
        if (fd < 0) return std::unexpected(spool_failure(what, -fd));
        return fd;
    }
    std::shared_ptr<const Fd> folder;
    {
        std::lock_guard lk(held_->mu);
        folder = held_->folder;
    }
    int fd = unnamed_file_in(folder->fd, path_);
    struct stat st{};
    if (fd < 0 && ::fstat(folder->fd, &st) == 0 && st.st_nlink == 0) {
        // The held folder was removed (the system then refuses a new file there with ENOENT or EPERM, by
        // its file system): the folder at its path now takes its place, reached again by the first
        // request that finds it gone, and the file is made there.
        {
            std::lock_guard lk(held_->mu);
            if (held_->folder == folder) {
                auto reached = reach_spool_folder(root_, names_);
                if (!reached)
                    return std::unexpected(
                        Error::context("Failed to buffer the request body: " + what, std::move(reached.error())));
                held_->folder = std::make_shared<const Fd>(std::move(*reached));
            }
            folder = held_->folder;
        }
        fd = unnamed_file_in(folder->fd, path_);
    }
    if (fd < 0) return std::unexpected(spool_failure(what, -fd));
    return fd;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::bind(Runtime& runtime, std::shared_ptr<const Router> router,
                                             ServerOptions options) {
    auto spool_folder = prepare_spool_folder(options.body_spool_root, options.body_spool_dir);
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
        for (auto& [id, c] : I.conns) close_connection(c, false);
        I.cv.wait_for(lk, std::chrono::seconds(2), done);
    }
    return clean;
}

}  // namespace fdn::http
