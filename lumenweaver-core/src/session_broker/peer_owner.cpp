/*
 * Finds the user who owns the other end of a loopback connection, or a loopback listener, and
 * compares that user with this process's effective user. connection_is_from_own_user asks the
 * kernel about the single connection first and falls back to searching the socket table;
 * loopback_port_is_own_or_free uses the table alone. When the table cannot be read, both answer
 * false.
 */
#include "session_broker/peer_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace lwcore {

namespace {

// An IPv4 address as the IPv6 table shows a dual-stack socket's ("::ffff:127.0.0.1").
std::string_view plain(std::string_view address) {
    // Without this, one IPv4 address could appear in two spellings and the text comparison would
    // miss the row. Genuine IPv6 addresses such as "::1" pass through unchanged.
    constexpr std::string_view kMapped = "::ffff:";
    return address.starts_with(kMapped) ? address.substr(kMapped.size()) : address;
}

// Gives address text and port in host byte order, the form the table rows are compared in. The
// buffer has the IPv6 length, which also holds IPv4 text; other address families give none.
std::optional<std::pair<std::string, std::uint16_t>> endpoint(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {0};
    if (s.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&s);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return std::nullopt;
        return std::pair<std::string, std::uint16_t>(text, ntohs(in->sin_port));
    }
    if (s.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
        if (!::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return std::nullopt;
        return std::pair<std::string, std::uint16_t>(text, ntohs(in6->sin6_port));
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> connection_peer_uid(const std::vector<platform::TcpSocket>& sockets,
                                                 std::string_view peer_address, std::uint16_t peer_port,
                                                 std::string_view local_address, std::uint16_t local_port) {
    for (const auto& s : sockets) {
        if (s.listening()) continue;
        // The row sought is the peer's own socket, so its local end is our peer. For a client on
        // port 50000 calling port 3512, the row with local 50000 and remote 3512 matches; the
        // broker's row, the other way round, does not.
        if (s.local_port == peer_port && s.remote_port == local_port && plain(s.local_address) == plain(peer_address) &&
            plain(s.remote_address) == plain(local_address))
            return s.uid;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> loopback_listener_uid(const std::vector<platform::TcpSocket>& sockets, std::uint16_t port) {
    for (const auto& s : sockets) {
        if (!s.listening() || s.local_port != port) continue;
        const std::string_view a = plain(s.local_address);
        // The wildcard addresses count because they also cover 127.0.0.1. A listener on "::1"
        // alone does not take such connections and is passed over.
        if (a == "127.0.0.1" || a == "0.0.0.0" || a == "::") return s.uid;
    }
    return std::nullopt;
}

bool connection_is_from_own_user(int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t peer_len = sizeof peer, local_len = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
        return false;
    // The peer's socket has the two ends the other way round.
    if (auto owner = platform::query_tcp_socket_uid(peer, local); owner && *owner) return **owner == ::geteuid();
    // No socket diagnostics here, or the kernel found no such socket (its lookup for the family may
    // be missing): the whole table decides.
    const auto p = endpoint(peer);
    const auto l = endpoint(local);
    // Each step that cannot be completed from here on, whether an unknown address family, an
    // unreadable table or no matching row, ends in a refusal.
    if (!p || !l) return false;
    auto sockets = platform::read_tcp_sockets();
    if (!sockets) return false;
    const auto uid = connection_peer_uid(*sockets, p->first, p->second, l->first, l->second);
    return uid && *uid == ::geteuid();
}

bool loopback_port_is_own_or_free(std::uint16_t port) {
    auto sockets = platform::read_tcp_sockets();
    if (!sockets) return false;
    const auto uid = loopback_listener_uid(*sockets, port);
    // No listener counts as free, but an unreadable table has already returned false above, since
    // then neither can be shown.
    return !uid || *uid == ::geteuid();
}

}  // namespace lwcore
