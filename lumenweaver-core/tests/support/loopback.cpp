/*
 * Plain blocking IPv4 socket helpers that report failure through their return values, or in the
 * case of sending just stop. The caller owns the descriptors.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lwcore::test {

sockaddr_in loopback_address(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listen_on_loopback(unsigned short port, int backlog, bool reuse_address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (reuse_address) {
        // Has to be set before the bind, which is where the option takes effect.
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

unsigned short bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that
        // would end the test program.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::optional<std::size_t> read_head(int fd, std::string& data) {
    char buf[8192];
    for (;;) {
        // Searched before receiving, so a head already in `data` never blocks, and over all of it,
        // so a blank line split between two receives is found. "GET / HTTP/1.1\r\n\r\n" gives 14;
        // bytes after the head stay in `data`.
        if (auto end = data.find("\r\n\r\n"); end != std::string::npos) return end;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace lwcore::test
