#pragma once
// The socket steps the small loopback test servers share: an IPv4 listener on 127.0.0.1, a port held
// for a program under test, a listener that serves each connection on a thread of its own, writing a
// whole reply and reading a request's head.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace fdn::test {

sockaddr_in loopback_address(std::uint16_t port);

// A listening TCP socket on 127.0.0.1:<port> (0: the system picks one), close-on-exec; -1 when it
// cannot bind or listen. `reuse_address` lets it bind a port whose earlier connections linger.
int listen_on_loopback(std::uint16_t port, int backlog, bool reuse_address = false);

// The local port of a bound socket (0 when unknown).
std::uint16_t bound_port(int fd);

// Sends every byte unless the peer goes away first.
void send_all(int fd, std::string_view data);

// Receives into `data` until it holds a head's closing blank line; the offset of that "\r\n\r\n",
// or nothing when the peer stops sending first.
std::optional<std::size_t> read_head(int fd, std::string& data);

// A client on a connected socket `fd` (which it owns) that sends `start` at once, then `piece` every
// `interval`, at most `pieces` times, for as long as the server takes them: a body that trickles in.
class DrippingClient {
public:
    DrippingClient(int fd, std::string start, std::string piece, std::chrono::milliseconds interval,
                   std::size_t pieces = std::numeric_limits<std::size_t>::max());
    ~DrippingClient();
    DrippingClient(const DrippingClient&) = delete;
    DrippingClient& operator=(const DrippingClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Stops sending and ends the request from this side (a reply that has not come never will); what
    // the server sent before it closed.
    const std::string& finish();

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::string reply_;
    std::thread thread_;
};

// A loopback port held for as long as the object lives: a socket bound to it (with SO_REUSEADDR)
// that does not listen, so connections to it are refused. The system hands a bound port to no other
// socket it numbers (a port 0 bind, an outgoing connection), so a parallel test cannot take it; a
// program told to bind it with SO_REUSEADDR (the programs under test, the test peers) can. Tests take
// ports this way rather than picking one that was free a moment ago.
class ReservedPort {
public:
    ReservedPort();
    ReservedPort(ReservedPort&&) noexcept;
    ReservedPort& operator=(ReservedPort&&) noexcept;
    ~ReservedPort();
    std::uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A listener on 127.0.0.1 that hands every accepted connection to `serve` on a thread of its own and
// closes it when `serve` returns. Destroying the listener stops accepting, shuts every open
// connection down (so a blocked read ends) and joins all threads, so the owner declares it after
// whatever `serve` uses.
class LoopbackListener {
public:
    // `port` 0: a free one.
    explicit LoopbackListener(std::function<void(int fd)> serve, std::uint16_t port = 0);
    // The same on a port asked for by number that someone else may hold: nothing when it cannot be
    // bound now.
    static std::unique_ptr<LoopbackListener> try_on(std::uint16_t port, std::function<void(int fd)> serve);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const;

    struct Impl;

private:
    explicit LoopbackListener(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fdn::test
