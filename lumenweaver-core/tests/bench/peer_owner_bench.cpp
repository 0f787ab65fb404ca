// What finding the owner of one loopback connection costs with many sockets open: the kernel's lookup
// of the one 4-tuple against reading and searching the whole table. Opens N idle loopback connections
// (N from the command line, 4,000 by default: twice as many sockets), then times both ways on one of
// them, median of 200 rounds each, alternating, and prints both and their ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/mixed_tree.hpp"
#include "platform/socket_table.hpp"
#include "session_broker/peer_owner.hpp"

using lwcore::bench::seconds_of;

namespace {

// Gives the remote end's address when peer is true, else the socket's own; sockaddr_storage has
// room for either IP family.
sockaddr_storage name_of(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    (void)(peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len));
    return ss;
}

// Reads the address as IPv4, which holds here because the sockets are all AF_INET. INET_ADDRSTRLEN
// counts the terminating null too.
std::string text_of(const sockaddr_storage& ss) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    return text;
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper middle
// value: 200 samples yield index 100 after sorting. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t connections = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of each connection stay open in this process, so 4,000 connections need 8,000
    // descriptors besides the listener; the soft limit is raised to the hard one for that.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at zero, so bind picks a free one and getsockname writes it back into addr,
    // which the clients below connect to.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 512) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("listener");
        return 1;
    }
    std::vector<int> held;
    for (std::size_t i = 0; i < connections; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            return 1;
        }
        held.push_back(client);
        // Accepting straight after each connect keeps the listen queue short, however many
        // connections are asked for. The order is client, then server, so the last entry is a
        // server end.
        held.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    }
    const int server = held.back();
    const sockaddr_storage peer = name_of(server, true);
    const sockaddr_storage local = name_of(server, false);
    // The table search takes ports in host byte order, while the kernel lookup gets the socket
    // addresses as they are.
    const auto peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
    const auto local_port = ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);

    std::vector<double> kernel, table;
    for (int round = 0; round < 200; ++round) {
        bool found = true;
        kernel.push_back(seconds_of([&] {
            auto uid = lwcore::platform::query_tcp_socket_uid(peer, local);
            found = uid && *uid;
        }));
        table.push_back(seconds_of([&] {
            auto sockets = lwcore::platform::read_tcp_sockets();
            // The table is read before found is tested, so its cost is timed in each round.
            found = found && sockets &&
                    lwcore::connection_peer_uid(*sockets, text_of(peer), peer_port, text_of(local), local_port);
        }));
        if (!found) {
            std::fprintf(stderr, "the connection's owner was not found\n");
            return 1;
        }
    }
    const double k = median(kernel), t = median(table);
    std::printf("%zu connections: kernel lookup %.3f ms, whole table %.3f ms, table/kernel %.1f\n", connections,
                k * 1e3, t * 1e3, t / k);
    for (int fd : held) ::close(fd);
    ::close(listener);
    return 0;
}
