#pragma once
// Who is at the other end of a loopback connection: the user that owns the peer's socket.
namespace lwcore {

// True when the socket at the other end of the accepted connection `fd` belongs to this process's
// user.
bool connection_is_from_own_user(int fd);

}  // namespace lwcore
