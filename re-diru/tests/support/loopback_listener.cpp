/*
 * Accepts loopback connections on one thread and serves each on a thread of its own. The open
 * descriptors are listed under a mutex, so that the destructor can wake threads blocked in a read.
 * A serving thread removes its descriptor from the list and closes it under that same lock, so the
 * destructor cannot shut down a number the system has already given to something else.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace rediru::testing {

LoopbackSocket listen_on_loopback(int backlog, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A port asked for by number may have been this test's a moment ago, its connections still in
    // TIME_WAIT.
    if (port != 0) {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    // When port 0 was asked for, bind lets the kernel choose, and getsockname then writes the
    // chosen port back into `addr`.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return {};
    }
    return {fd, ntohs(addr.sin_port)};
}

void send_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a vanished
        // peer an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string json_reply_head(int status, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

struct LoopbackListener::Impl {
    Impl(std::function<void(int)> s, std::uint16_t wanted_port) : serve(std::move(s)) {
        const LoopbackSocket socket = listen_on_loopback(64, wanted_port);
        // A wanted port that is already taken ends the whole test process here, not just the one
        // test.
        if (socket.fd < 0) std::abort();
        listener = socket.fd;
        port = socket.port;
        // Started in the constructor's body, when all members are constructed and `listener` is
        // set, because the loop uses them at once.
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        // The order matters: the shutdown wakes the blocked accept, and joining the acceptor means
        // that neither list can gain an entry. Only then are the open connections shut down.
        stopping = true;
        ::shutdown(listener, SHUT_RDWR);
        acceptor.join();
        {
            std::lock_guard lock(mu);
            for (int fd : open) ::shutdown(fd, SHUT_RDWR);
        }
        // Joined without the lock, since each serving thread takes it to leave the list; holding
        // it here would deadlock. Finished threads also stay in this list until now.
        for (auto& t : connections) t.join();
        ::close(listener);
    }

    void accept_loop() {
        while (!stopping) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mu);
            open.push_back(fd);
            connections.emplace_back([this, fd] {
                serve(fd);
                std::lock_guard lock(mu);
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
    std::vector<std::thread> connections;
    std::vector<int> open;
};

LoopbackListener::LoopbackListener(std::function<void(int fd)> serve, std::uint16_t port)
    : impl_(std::make_unique<Impl>(std::move(serve), port)) {}
LoopbackListener::~LoopbackListener() = default;

std::uint16_t LoopbackListener::port() const { return impl_->port; }

}  // namespace rediru::testing
