/*
 * One thread accepts connections and starts a worker for each; the worker reads a request head,
 * logs its first line, then either answers once or passes bytes to and from a loopback port. The
 * mutex guards the log, the descriptor list, the worker list and the stop flag, which these
 * threads share with the destructor. Descriptors in the list are only shut down while threads run,
 * and are closed after the last join.
 */
#include "support/fake_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "support/loopback.hpp"

namespace fdn::test {

struct FakeProxy::Impl {
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t tunnel_port = 0;
    Reply reply;
    int listener = -1;
    std::thread acceptor;
    mutable std::mutex mu;
    std::vector<std::string> requests;
    std::vector<int> open;  // connections (and tunnels' far ends) to shut down at the end
    std::vector<std::thread> workers;
    bool stopping = false;

    void track(int fd) {
        std::lock_guard lock(mu);
        open.push_back(fd);
    }

    void serve(int client) {
        std::string data;
        const auto end = read_head(client, data);
        if (!end) return;
        // `*end` is the offset of the closing "\r\n\r\n", so 4 more keeps it in the head; bytes
        // received behind it stay in `data`.
        const std::string head = data.substr(0, *end + 4);
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // Held for the push alone: a reply callback or a tunnel can block for long, and
            // `requests()` and the other workers need the lock meanwhile.
            std::lock_guard lock(mu);
            requests.push_back(line);
        }
        if (!line.starts_with("CONNECT ")) {
            send_all(client, reply ? reply(head)
                                   : std::string("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
            return;
        }
        // Port 0 leaves `far` at -1 and so shares the 403 branch with a failed socket or connect.
        const int far = tunnel_port == 0 ? -1 : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in to = loopback_address(tunnel_port);
        if (far < 0 || ::connect(far, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            if (far >= 0) ::close(far);
            send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        // From here on the destructor can shut `far` down to wake the relay, and closing it is the
        // destructor's task.
        track(far);
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes the client sent behind its CONNECT head belong to the tunnel.
        send_all(far, std::string_view(data).substr(*end + 4));
        relay(client, far);
        ::shutdown(far, SHUT_RDWR);
    }

    // Copies both ways until either side ends.
    static void relay(int a, int b) {
        char buffer[16384];
        for (;;) {
            pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) return;
            for (int i = 0; i < 2; ++i) {
                // POLLHUP and POLLERR go on to recv, which reports the end; skipping them would
                // make poll return at once over and over.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
        }
    }
};

FakeProxy::FakeProxy(std::uint16_t tunnel_port, Reply reply, std::string address) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.address = std::move(address);
    s.tunnel_port = tunnel_port;
    s.reply = std::move(reply);
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port in `a` stays 0, so the system picks one and `bound_port` reads it back. inet_pton
    // takes numeric IPv4 only, so a host name aborts.
    if (s.listener < 0 || ::inet_pton(AF_INET, s.address.c_str(), &a.sin_addr) != 1 ||
        ::bind(s.listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(s.listener, 16) != 0)
        std::abort();
    s.port = bound_port(s.listener);
    s.acceptor = std::thread([&s] {
        for (;;) {
            const int c = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::lock_guard lock(s.mu);
            // Tested under the lock that sets it: either the destructor finds this connection in
            // `open`, or this thread sees the flag and closes it.
            if (s.stopping) {
                ::close(c);
                return;
            }
            s.open.push_back(c);
            s.workers.emplace_back([&s, c] {
                s.serve(c);
                // Ends the exchange for the client; the number stays taken until the end, so that
                // the final shutdown never meets someone else's descriptor.
                ::shutdown(c, SHUT_RDWR);
            });
        }
    });
}

FakeProxy::~FakeProxy() {
    Impl& s = *impl_;
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
        for (int fd : s.open) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(s.listener, SHUT_RDWR);  // ends the accept
    s.acceptor.join();
    {
        // Moved out under the lock but joined without it, because a worker may still need `mu` to
        // finish `serve`.
        std::lock_guard lock(s.mu);
        workers = std::move(s.workers);
    }
    for (auto& w : workers) w.join();
    // With all threads joined, `open` needs no lock and no worker can meet a reused number.
    for (int fd : s.open) ::close(fd);
    ::close(s.listener);
}

std::string FakeProxy::url() const { return "http://" + impl_->address + ":" + std::to_string(impl_->port); }

std::vector<std::string> FakeProxy::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->requests;
}

}  // namespace fdn::test
