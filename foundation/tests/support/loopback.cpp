/*
 * Builds the tests' loopback sockets, clients and listeners on the POSIX calls. A bind to port 0
 * gets its number from the system, and `bound_port` reads it back for the types that publish it.
 * The listener runs one accept thread and one thread per connection, while the dripping client
 * sends from a thread that must be joined before its reply is read. Both listener and client own
 * their descriptors, and shutting the listener's sockets down is what wakes its blocked threads.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace fdn::test {

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listen_on_loopback(std::uint16_t port, int backlog, bool reuse_address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Has to come before bind, which is the call that checks whether the port is taken.
    if (reuse_address) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    const sockaddr_in a = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// An unbound socket reports port 0 too, so callers can take 0 as failure in both cases.
std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE would end the
        // test process. One send may take only part of the data, hence the loop.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

namespace {

bool send_whole(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// `thread_` is the last member declared, so `fd_`, `stop_` and `reply_` are ready before the
// thread reads them. Moving it up in the class would break that.
DrippingClient::DrippingClient(int fd, std::string start, std::string piece, std::chrono::milliseconds interval,
                               std::size_t pieces)
    : fd_(fd), thread_([this, start = std::move(start), piece = std::move(piece), interval, pieces] {
          if (fd_ < 0 || !send_whole(fd_, start)) return;
          for (std::size_t sent = 0; !stop_ && sent < pieces; ++sent) {
              std::this_thread::sleep_for(interval);
              // A stop set during the pause sends no further piece, though the join in `finish`
              // still waits for the pause to end.
              if (stop_ || !send_whole(fd_, piece)) return;
          }
      }) {}

DrippingClient::~DrippingClient() { (void)finish(); }

const std::string& DrippingClient::finish() {
    // A thread already joined means the reply is complete, so a second call, the destructor's
    // included, just returns it.
    if (!thread_.joinable()) return reply_;
    stop_ = true;
    thread_.join();
    // Only the caller uses the socket after the join. SHUT_WR ends the request but leaves the
    // reading side open, and the loop blocks until the server closes or recv fails.
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd_, chunk, sizeof chunk, 0)) > 0;) reply_.append(chunk, static_cast<std::size_t>(n));
        ::close(fd_);
        fd_ = -1;
    }
    return reply_;
}

std::optional<std::size_t> read_head(int fd, std::string& data) {
    char buf[8192];
    for (;;) {
        // Searching before the first recv handles a head already in `data`, and searching from the
        // start finds a blank line split between two reads.
        if (auto end = data.find("\r\n\r\n"); end != std::string::npos) return end;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

ReservedPort::ReservedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    const sockaddr_in a = loopback_address(0);
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || (port_ = bound_port(fd_)) == 0) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot reserve a loopback port");
    }
}

// -1 leaves the source with nothing to close; its `port_` keeps the old number, which it no longer
// holds.
ReservedPort::ReservedPort(ReservedPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// A port asked for by number may have been this test's a moment ago, its connections still in
// TIME_WAIT, or be one the test holds as a ReservedPort.
int listen_for(std::uint16_t port) { return listen_on_loopback(port, 64, port != 0); }

}  // namespace

struct LoopbackListener::Impl {
    // Takes over a listening socket.
    Impl(std::function<void(int)> s, int fd) : serve(std::move(s)), listener(fd), port(bound_port(fd)) {
        // Started in the body because `acceptor` is declared ahead of `mu`, `connections` and
        // `open`; in the initialiser list the loop could run before they exist.
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        // Joined before `open` is walked, so no connection can be added after that pass.
        acceptor.join();
        {
            std::lock_guard lock(mu);
            for (int fd : open) ::shutdown(fd, SHUT_RDWR);
        }
        // `mu` is free again here, since each connection thread takes it to remove its descriptor.
        for (auto& t : connections) t.join();
        ::close(listener);
    }

    void accept_loop() {
        while (!stopping) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu);
            // Listed before the thread starts, as the thread's erase relies on finding it.
            open.push_back(fd);
            connections.emplace_back([this, fd] {
                serve(fd);
                std::lock_guard lock(mu);
                // Removal and close share one lock, so the destructor cannot shut down a number
                // that was closed and given to another socket.
                open.erase(std::find(open.begin(), open.end(), fd));
                ::close(fd);
            });
        }
    }

    std::function<void(int)> serve;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex mu;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> connections;
    std::vector<int> open;
};

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve, std::uint16_t port) {
    const int fd = listen_for(port);
    if (fd < 0 || bound_port(fd) == 0) std::abort();
    impl_ = std::make_unique<Impl>(std::move(serve), fd);
}

LoopbackListener::LoopbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<LoopbackListener> LoopbackListener::try_on(std::uint16_t port, std::function<void(int fd)> serve) {
    const int fd = listen_for(port);
    if (fd < 0) return nullptr;
    if (bound_port(fd) == 0) {
        ::close(fd);
        return nullptr;
    }
    // make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<LoopbackListener>(new LoopbackListener(std::make_unique<Impl>(std::move(serve), fd)));
}
LoopbackListener::~LoopbackListener() = default;

std::uint16_t LoopbackListener::port() const { return impl_->port; }

}  // namespace fdn::test
