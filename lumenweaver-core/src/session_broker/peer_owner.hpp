#pragma once
// Who is at the other end of a loopback connection, and who listens on a loopback port: the user that
// owns the socket in the kernel's socket table. Loopback is shared by every account of the machine,
// and nothing a peer sends says which account it runs as.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/socket_table.hpp"

namespace lwcore {

// The owner of the peer's end of a connection whose two ends are (peer address, peer port) and
// (local address, local port), from the table's rows; none when the table has no such row.
std::optional<std::uint32_t> connection_peer_uid(const std::vector<platform::TcpSocket>& sockets,
                                                 std::string_view peer_address, std::uint16_t peer_port,
                                                 std::string_view local_address, std::uint16_t local_port);

// The owner of a listening socket that takes connections to 127.0.0.1:port (bound to it, or to any
// address); none when nobody listens there.
std::optional<std::uint32_t> loopback_listener_uid(const std::vector<platform::TcpSocket>& sockets, std::uint16_t port);

// True when the socket at the other end of the accepted connection `fd` belongs to this process's
// user: asked of the kernel for that one connection, else read from the table. A peer that cannot be
// found is not served.
bool connection_is_from_own_user(int fd);

// True when nobody listens on 127.0.0.1:port, or the listener belongs to this process's user.
bool loopback_port_is_own_or_free(std::uint16_t port);

}  // namespace lwcore
