#pragma once
// The request body as the server reads it from its connection when a handler asks for it: its pieces
// in the server's body memory, the spool file that holds the rest of a body read whole, the spool folder
// those files are made in, and the places of the bodies that hold a file while they still arrive.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>

#include "foundation/http_server.hpp"
#include "http_connection.hpp"
#include "http_framing.hpp"
#include "owned_fd.hpp"

namespace fdn::http::detail {

// Where spool files are made: a folder held open since bind(), so that a file is always made in the
// folder that was prepared, whatever has come to stand at its path since; or, without one, the
// system's temporary folder by its path. The folder always looks empty, its files having no names, so
// a user or a cleaning tool may remove it while the service runs: the folder at its path is then
// reached again the way bind() reached it, and the held one replaced.
class SpoolFolder {
public:
    SpoolFolder() = default;
    // `names`: the path below `root`, one name each; `held`: that folder, open (none: `path` by its path).
    SpoolFolder(std::string root, std::vector<std::string> names, std::string path, fdn::detail::Fd held);

    // A new file without a name in the folder, open for reading and writing; a failure as the request's
    // 503 or 500.
    Result<int> make_file() const;

private:
    struct Held {
        std::mutex mu;
        std::shared_ptr<const fdn::detail::Fd> folder;  // a spool file being made may still use the one replaced
    };
    std::string root_;
    std::vector<std::string> names_;
    std::string path_;
    std::unique_ptr<Held> held_;
};

// The spool folder `relative` below `root` (ServerOptions::body_spool_root and body_spool_dir), reached
// one name at a time without following a link at its last name, made where missing, set to 0700,
// emptied of what a crash left as far as it can be, and held open. Without a root, the system's
// temporary folder as it is: unnamed files leave nothing behind there.
Result<SpoolFolder> prepare_spool_folder(const std::string& root, std::string_view relative);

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

    Task<Result<>> append(const SpoolFolder& folder, std::string_view piece);
    // Appends the whole file to `out`.
    Task<Result<>> read_into(std::string& out);
    // Closing frees the file's blocks; the spool's disk room goes back with the body's claim after this.
    void close();

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The request bodies that hold a file while they still arrive, within ServerOptions::max_bodies, each
// by its connection. Safe from any thread.
class BodyPlaces {
public:
    BodyPlaces(std::size_t bound, PaceRule rule) : bound_(bound), rule_(rule) {}
    // A place for the body that `c` reads, when one is free.
    bool take(const std::shared_ptr<Connection>& c);
    void give(const Connection& c);
    bool holds(const std::shared_ptr<Connection>& c) const;
    // Asks a holder that may give way by `rule` while it waits for its client (not one that keeps pace,
    // however slow next to `c`) to give way: its body then fails with the cause, and its place comes
    // free. The holder asked, or nothing.
    std::shared_ptr<Connection> make_way_for(const Connection& c);

private:
    const std::size_t bound_;
    const PaceRule rule_;
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Connection>> holders_;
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
    void release();

    Task<Result<std::string>> read(std::size_t limit) override;
    Task<Result<std::uint64_t>> stream(std::size_t limit, BodySink& sink) override;

    // Takes in a body that its handler left unread (up to `limit`) so that the connection can carry the
    // next request, from what has already arrived only: the reply never waits for a body it does not
    // need. False when the body is not all here (the connection then ends after the reply).
    Task<bool> discard(std::size_t limit);

private:
    // How reading may wait: for room and for the client (reading a body a handler asked for), or for
    // neither (taking in what has arrived of a body nobody reads).
    enum class Pace { wait, arrived };
    class Spooler;

    std::unexpected<Error> refuse(Error e);
    Task<bool> hold_place();
    void give_place();
    Task<Result<>> hand_on(BodySink& sink, std::string_view bytes, Pace pace);
    Task<Result<std::uint64_t>> fill(std::size_t limit, BodySink& sink, std::size_t piece, Pace pace,
                                     bool keep_small = false);
    Task<Result<>> begin(std::size_t limit, Pace pace);
    template <class Take>
    Task<bool> wait_for(Take take, Pace pace);
    Task<bool> take_room(std::size_t more, Pace pace, bool arriving = true);
    Task<bool> take_disk(std::size_t more);
    bool nothing_waiting() const;
    Task<Result<bool>> read_some(bool unless_waiting);
    Result<> take_arrived();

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

}  // namespace fdn::http::detail
