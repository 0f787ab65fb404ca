#pragma once
// The machine's TCP sockets as the kernel lists them (/proc/net/tcp and /proc/net/tcp6), and which
// process holds one: the socket's inode is looked for among the descriptors of /proc/<pid>/fd.
// Processes of other users are found only as far as /proc lets us read their descriptors. The owner of
// one connection is asked of the kernel for that connection alone (socket diagnostics over netlink).
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore::platform {

// The kernel's TCP states (include/net/tcp_states.h).
enum class TcpState : std::uint8_t {
    established = 1,
    syn_sent,
    syn_recv,
    fin_wait1,
    fin_wait2,
    time_wait,
    close,
    close_wait,
    last_ack,
    listen,
    closing,
    new_syn_recv,
};

struct TcpSocket {
    bool ipv6 = false;
    // Addresses in their usual text form ("127.0.0.1", "::1"; an IPv4-mapped IPv6 address as
    // "::ffff:127.0.0.1").
    std::string local_address;
    std::uint16_t local_port = 0;
    std::string remote_address;
    std::uint16_t remote_port = 0;
    // The raw state code; `TcpState` names the known ones.
    std::uint8_t state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;

    bool listening() const { return state == static_cast<std::uint8_t>(TcpState::listen); }
};

// Every socket of both tables, IPv4 first. A table that does not exist (a kernel without IPv6) adds
// nothing; one that cannot be read fails with "cannot read <path>: <reason>".
fdn::Result<std::vector<TcpSocket>> read_tcp_sockets();

// Parses the text of one table; lines that are not socket rows are skipped.
std::vector<TcpSocket> parse_tcp_table(std::string_view text, bool ipv6);

// The owner (uid) of the one TCP socket whose own end is `local` and whose other end is `remote`, both
// of one family (IPv4 or IPv6), found by the kernel's exact lookup of that 4-tuple instead of a read of
// the whole table, whose cost grows with every socket on the machine. None when the kernel knows no
// such connection (a time-wait remainder has no owner); an error when the query cannot be made here
// (no socket diagnostics over netlink).
fdn::Result<std::optional<std::uint32_t>> query_tcp_socket_uid(const sockaddr_storage& local,
                                                               const sockaddr_storage& remote);

// The first process found holding a descriptor of the socket with this inode.
std::optional<int> socket_owner_pid(std::uint64_t inode);

// The file name of the program a process runs (the last component of /proc/<pid>/exe, without the
// " (deleted)" the kernel adds for a replaced file).
std::optional<std::string> process_program_name(int pid);

struct PortHolder {
    int pid = 0;
    std::optional<std::string> program;
};

// Who listens on the TCP port (any address, either table): the process of the first listening
// socket whose holder could be found, else nothing.
std::optional<PortHolder> find_port_listener(std::uint16_t port);

}  // namespace lwcore::platform
