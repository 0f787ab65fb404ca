#pragma once
// The socket side of the fake peers: a listener on 127.0.0.1 that hands every accepted connection
// to `serve` on a thread of its own and closes it when `serve` returns. Destroying the listener
// stops accepting, shuts every open connection down (so a blocked read ends) and joins all threads,
// so the owner declares it after whatever `serve` uses.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace rediru::testing {

// A socket listening on 127.0.0.1 (`port` 0: a free one) with `backlog`, and its port; fd -1 when
// it cannot be had.
struct LoopbackSocket {
    int fd = -1;
    std::uint16_t port = 0;
};
LoopbackSocket listen_on_loopback(int backlog, std::uint16_t port = 0);

// Writes all of `bytes` unless the peer goes away first.
void send_all(int fd, std::string_view bytes);
// The head of a reply that closes its connection: reason phrase "X", application/json, `length`.
std::string json_reply_head(int status, std::size_t length);

class LoopbackListener {
public:
    // `port` 0: a free one.
    LoopbackListener(std::function<void(int fd)> serve, std::uint16_t port = 0);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace rediru::testing
