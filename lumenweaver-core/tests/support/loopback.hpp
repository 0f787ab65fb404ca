#pragma once
// The socket steps the small loopback test servers and listeners share: an IPv4 listener on
// 127.0.0.1, writing a whole reply, reading a request's head.
#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lwcore::test {

sockaddr_in loopback_address(unsigned short port);

// A listening TCP socket on 127.0.0.1:<port> (0: the system picks one), close-on-exec; -1 when it
// cannot bind or listen. `reuse_address` lets it bind a port whose earlier connections linger.
int listen_on_loopback(unsigned short port, int backlog, bool reuse_address = false);

// The local port of a bound socket (0 when unknown).
unsigned short bound_port(int fd);

// Sends every byte unless the peer goes away first.
void send_all(int fd, std::string_view data);

// Receives into `data` until it holds a head's closing blank line; the offset of that "\r\n\r\n",
// or nothing when the peer stops sending first.
std::optional<std::size_t> read_head(int fd, std::string& data);

}  // namespace lwcore::test
