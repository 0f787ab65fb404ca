// The request body as the server reads it: its pieces, its spool file and folder, and its place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "http_body.hpp"

namespace fdn::http::detail {

namespace bhttp = boost::beast::http;
using fdn::detail::Fd;

namespace {

// And of its body, as Beast's own reads ask.
constexpr std::size_t kBodyRead = 64 * 1024;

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

}  // namespace

Task<Result<>> SpoolFile::append(const SpoolFolder& folder, std::string_view piece) {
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

Task<Result<>> SpoolFile::read_into(std::string& out) {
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

bool BodyPlaces::take(const std::shared_ptr<Connection>& c) {
    std::lock_guard lk(mu_);
    if (holders_.size() >= bound_) return false;
    holders_.push_back(c);
    return true;
}

void BodyPlaces::give(const Connection& c) {
    std::lock_guard lk(mu_);
    auto it = std::find_if(holders_.begin(), holders_.end(), [&](const auto& h) { return h.get() == &c; });
    if (it != holders_.end()) holders_.erase(it);
}

bool BodyPlaces::holds(const std::shared_ptr<Connection>& c) const {
    std::lock_guard lk(mu_);
    return std::find(holders_.begin(), holders_.end(), c) != holders_.end();
}

std::shared_ptr<Connection> BodyPlaces::make_way_for(const Connection& c) {
    const auto now = Clock::now();
    std::shared_ptr<Connection> picked;
    {
        std::lock_guard lk(mu_);
        // Of those that may give way, the one that has waited longest on its client.
        for (const auto& h : holders_)
            if (h.get() != &c && !h->giving_way && h->waiting == PeerWait::body && rule_.gives_way(*h, now) &&
                (!picked || h->progress_age(now) > picked->progress_age(now)))
                picked = h;
    }
    if (!picked) return nullptr;
    // Asked by one body only: another that wants a place asks another holder.
    if (picked->giving_way.exchange(true)) return nullptr;
    picked->give_way(GiveWay::body_place);
    return picked;
}

void SpoolFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

namespace {

Error too_large() { return Error("Failed to buffer the request body: length limit exceeded", 413); }

// A shortage that passes: the client may send the same request again a little later.
Error try_later(std::string text) { return Error(std::move(text), 503).with_header("Retry-After", "2"); }

Error memory_full() {
    return try_later("Failed to buffer the request body: the bodies of requests in progress fill the memory set "
                     "aside for them; try again later");
}

Error disk_full() {
    return try_later("Failed to buffer the request body: the bodies of requests in progress fill the disk space set "
                     "aside for them; try again later");
}

Error no_place() {
    return try_later("Failed to buffer the request body: the request bodies in progress hold the file descriptors "
                     "set aside for them; try again later");
}

// A body that gave way to another client's need: what that client needed and could not have, and the
// floor this one kept below.
Error gave_way(GiveWay why, std::uint64_t floor) {
    const std::string pace = "came at less than " + std::to_string(floor) + " bytes a second; try again later";
    if (why == GiveWay::body_place)
        return try_later("Failed to buffer the request body: the request bodies in progress hold the file "
                         "descriptors set aside for them, and this one " + pace);
    return try_later("Failed to buffer the request body: the file descriptors set aside for connections are all "
                     "taken, and this body " + pace);
}

Error not_arrived() { return Error("Failed to buffer the request body: it has not all arrived", 400); }

}  // namespace

// A body read whole: its first piece stays in memory while nothing else came and the client kept
// pace; the pieces after it, and then that one, go to the spool file, which takes disk from the
// server's bound as it grows.
class ConnectionBody::Spooler final : public BodySink {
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

void ConnectionBody::release() {
    std::string().swap(parser_.get().body().bytes);
    parser_.get().body().room = 0;
    spool_.close();
    if (claim_) memory_.leave(*claim_);
    claim_.reset();
    give_place();
}

Task<Result<std::string>> ConnectionBody::read(std::size_t limit) {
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

Task<Result<std::uint64_t>> ConnectionBody::stream(std::size_t limit, BodySink& sink) {
    co_return co_await fill(limit, sink, detail::kStreamPiece, Pace::wait);
}

Task<bool> ConnectionBody::discard(std::size_t limit) {
    DiscardSink sink;
    auto r = co_await fill(limit, sink, detail::kStreamPiece, Pace::arrived);
    co_return r.has_value();
}

// A refused body lets go of its room at once, not after its reply has gone out.
std::unexpected<Error> ConnectionBody::refuse(Error e) {
    failed_ = true;
    release();
    return std::unexpected(std::move(e));
}

// A body holds one of the server's places for bodies from its first piece handed on while it still
// arrives, as it holds a file from then on (its spool file, or the file its handler streams it
// to), to its end. None is needed while it holds no file, nor for one that has all come by then,
// whose file is written at the server's pace. Without a free place, a holder that has kept below the
// floor past its grace gives way to it (and this one waits for its place); when every holder keeps
// pace, this body is refused at once, so that its connection does not wait on bodies that may take
// their clients' time.
Task<bool> ConnectionBody::hold_place() {
    if (placed_ || parser_.is_done()) co_return true;
    const auto deadline = Clock::now() + opts_.body_wait;
    std::shared_ptr<Connection> asked;
    std::optional<Timer> pause;
    for (;;) {
        if (places_.take(c_)) {
            placed_ = true;
            co_return true;
        }
        // Another body asked to give way may have moved on, or its place gone to another: ask again.
        if (!asked || !asked->giving_way || !places_.holds(asked)) {
            asked = places_.make_way_for(*c_);
            if (!asked) co_return false;
        }
        if (Clock::now() >= deadline) co_return false;
        if (!pause) pause.emplace(c_->socket.get_executor());
        pause->expires_after(kRoomPoll);
        co_await pause->async_wait(kUseTuple);
    }
}

void ConnectionBody::give_place() {
    if (placed_) places_.give(*c_);
    placed_ = false;
}

// Hands `bytes` on to `sink`, holding a place first where the sink is a file (Pace::wait).
Task<Result<>> ConnectionBody::hand_on(BodySink& sink, std::string_view bytes, Pace pace) {
    if (pace == Pace::wait) {
        const bool placed = co_await hold_place();
        if (!placed) co_return std::unexpected(no_place());
    }
    co_return co_await sink.write(bytes);
}

// Reads the body to its end, handing it to `sink` in pieces of at most `piece` bytes; with
// `keep_small`, a body that fits in one piece stays in memory and is never handed on. The number of
// bytes handed on.
Task<Result<std::uint64_t>> ConnectionBody::fill(std::size_t limit, BodySink& sink, std::size_t piece, Pace pace,
                                                 bool keep_small) {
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
Task<Result<>> ConnectionBody::begin(std::size_t limit, Pace pace) {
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

template <class Take>
Task<bool> ConnectionBody::wait_for(Take take, Pace pace) {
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

Task<bool> ConnectionBody::take_room(std::size_t more, Pace pace, bool arriving) {
    return wait_for([this, more, arriving] { return memory_.take(*claim_, more, arriving); }, pace);
}

Task<bool> ConnectionBody::take_disk(std::size_t more) {
    return wait_for([this, more] { return memory_.take_disk(*claim_, more); }, Pace::wait);
}

// Whether the connection's socket holds no byte that has not been read yet.
bool ConnectionBody::nothing_waiting() const {
    beast::error_code ec;
    const std::size_t ready = c_->socket.available(ec);
    return ec || ready == 0;
}

// One read from the connection into the body, as Beast's async_read_some does it but with each
// parse through put_body. A slow body is fine as long as bytes keep coming (the bound restarts with
// each read). With `unless_waiting`, it does not wait for the client: when the socket holds nothing,
// it answers whether the parser took any bytes from what the connection's buffer held. True
// otherwise.
Task<Result<bool>> ConnectionBody::read_some(bool unless_waiting) {
    if (c_->gave_way != GiveWay::none) co_return std::unexpected(gave_way(c_->gave_way, opts_.pace_floor));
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
        // Waiting on the client, the connection may be asked to give way (its read then ends at once).
        if (taken_ > 0) c_->begin_body(Clock::now());
        c_->waiting = PeerWait::body;
        auto [read_ec, n] = co_await c_->socket.async_read_some(buffer_.prepare(size), kUseTuple);
        c_->waiting = PeerWait::none;
        buffer_.commit(n);
        if (n > 0) c_->begin_body(Clock::now());
        c_->add_progress(n);
        if (c_->gave_way != GiveWay::none) {
            c_->expires_never();
            co_return std::unexpected(gave_way(c_->gave_way, opts_.pace_floor));
        }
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
Result<> ConnectionBody::take_arrived() {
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

}  // namespace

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

namespace {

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

}  // namespace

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

}  // namespace fdn::http::detail
