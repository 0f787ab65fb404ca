// The kernel's TCP tables read back: rows as the kernel writes them, and our own listeners found
// with their process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/socket_table.hpp"

namespace lwcore::platform {
namespace {

TEST(SocketTable, RowsAreReadAsTheKernelWritesThem) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0DB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
        "   1: 0100007F:D2F0 0100007F:0DB6 01 00000000:00000000 00:00000000 00000000     0        0 77 1 0 20 4 30 10 -1\n"
        "garbage line\n";
    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 99 1 0 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000    33        0 5 1 0 100 0 0 10 0\n";
    auto a = parse_tcp_table(v4, false);
    auto b = parse_tcp_table(v6, true);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    struct Case {
        const TcpSocket& s;
        std::string local;
        unsigned port;
        std::string remote;
        unsigned remote_port;
        bool listening;
        unsigned uid;
        unsigned long inode;
    };
    const Case cases[] = {
        {a[0], "127.0.0.1", 3510, "0.0.0.0", 0, true, 1000, 4242},
        {a[1], "127.0.0.1", 54000, "127.0.0.1", 3510, false, 0, 77},
        {b[0], "::1", 3000, "::", 0, true, 0, 99},
        {b[1], "::ffff:127.0.0.1", 8080, "::", 0, true, 33, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.local + ":" + std::to_string(c.port));
        EXPECT_EQ(c.s.local_address, c.local);
        EXPECT_EQ(c.s.local_port, c.port);
        EXPECT_EQ(c.s.remote_address, c.remote);
        EXPECT_EQ(c.s.remote_port, c.remote_port);
        EXPECT_EQ(c.s.listening(), c.listening);
        EXPECT_EQ(c.s.uid, c.uid);
        EXPECT_EQ(c.s.inode, c.inode);
    }
}

// A listener of ours on an ephemeral loopback port; 0 when none could be made.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
    explicit Listener(bool ipv6) {
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage ss{};
        socklen_t len = 0;
        if (ipv6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) return;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
        port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(SocketTable, OurListenersAreFoundWithTheirProcess) {
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "tcp6" : "tcp");
        Listener l(ipv6);
        if (l.port == 0) {
            EXPECT_TRUE(ipv6) << "no IPv4 loopback listener";
            continue;
        }
        auto sockets = read_tcp_sockets();
        ASSERT_TRUE(sockets.has_value()) << sockets.error().text;
        bool seen = false;
        for (const auto& s : *sockets) {
            if (s.local_port != l.port || !s.listening()) continue;
            seen = true;
            EXPECT_EQ(s.ipv6, ipv6);
            EXPECT_EQ(s.local_address, ipv6 ? "::1" : "127.0.0.1");
            EXPECT_EQ(s.uid, ::geteuid());
            EXPECT_EQ(socket_owner_pid(s.inode), ::getpid());
        }
        EXPECT_TRUE(seen);
        auto holder = find_port_listener(l.port);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, ::getpid());
        EXPECT_EQ(holder->program, "lwcore_platform_tests");
    }
    Listener gone(false);
    const unsigned short port = gone.port;
    ::close(gone.fd);
    gone.fd = -1;
    EXPECT_FALSE(find_port_listener(port).has_value());
}

}  // namespace
}  // namespace lwcore::platform
