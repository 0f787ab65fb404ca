// The kernel's TCP tables read back: rows as the kernel writes them, our own listeners found with
// their process, and the owner of one connection asked of the kernel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/socket_table.hpp"

namespace lwcore::platform {
namespace {

// Ports are plain hexadecimal, so 0DB6 is 3510 and D2F0 is 54000. Addresses are 32-bit words
// printed as a little-endian machine reads them, so 0100007F is 127.0.0.1. State 0A is listening,
// 01 an established connection.
TEST(SocketTable, RowsAreReadAsTheKernelWritesThem) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0DB6 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0 100 0 0 10 0\n"
        "   1: 0100007F:D2F0 0100007F:0DB6 01 00000000:00000000 00:00000000 00000000     0        0 77 1 0 20 4 30 10 -1\n"
        "garbage line\n";
    // An IPv6 address is four such words, each swapped on its own: FFFF0000 0100007F at the end
    // reads as ::ffff:127.0.0.1.
    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 99 1 0 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000    33        0 5 1 0 100 0 0 10 0\n";
    auto a = parse_tcp_table(v4, false);
    auto b = parse_tcp_table(v6, true);
    // Two rows each: the heading and the garbage line are skipped without failing the parse. The
    // size is asserted first because the cases below index into both lists.
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    struct Case {
        // A reference into the parsed lists, which must stay alive and unchanged while the cases
        // are used.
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
        // Zeroed, so the port asked for is 0 and the kernel picks a free one.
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
        // Leaving early keeps port at 0, the sign callers test for; the destructor still closes
        // the descriptor.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0) return;
        // Reads the address back, since only now is the chosen port known.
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
            // A machine may lack IPv6 loopback, so that round is skipped; for IPv4 the same line
            // fails the test.
            EXPECT_TRUE(ipv6) << "no IPv4 loopback listener";
            continue;
        }
        auto sockets = read_tcp_sockets();
        ASSERT_TRUE(sockets.has_value()) << sockets.error().text;
        bool seen = false;
        for (const auto& s : *sockets) {
            // The table lists the whole machine's sockets, so the others are passed over.
            if (s.local_port != l.port || !s.listening()) continue;
            seen = true;
            EXPECT_EQ(s.ipv6, ipv6);
            EXPECT_EQ(s.local_address, ipv6 ? "::1" : "127.0.0.1");
            EXPECT_EQ(s.uid, ::geteuid());
            // The table holds no process id; the inode is what leads from the row to the process.
            EXPECT_EQ(socket_owner_pid(s.inode), ::getpid());
        }
        EXPECT_TRUE(seen);
        auto holder = find_port_listener(l.port);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, ::getpid());
        // Tied to the name of the test program, so renaming that program means changing this text.
        EXPECT_EQ(holder->program, "lwcore_platform_tests");
    }
    Listener gone(false);
    const unsigned short port = gone.port;
    ::close(gone.fd);
    // The descriptor was closed by hand to free the port; -1 keeps the destructor from closing a
    // number that may have been given out again.
    gone.fd = -1;
    EXPECT_FALSE(find_port_listener(port).has_value());
}

sockaddr_storage loopback_endpoint(bool ipv6, unsigned short port) {
    sockaddr_storage ss{};
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a->sin_port = htons(port);
    }
    return ss;
}

// A client of the listener as `uid`: in this process when it is ours, else in a child that takes that
// user first and keeps its end open until the write end of `hold` is closed.
struct Client {
    int fd = -1;       // ours
    pid_t child = -1;  // another user's
    int server = -1;   // the listener's end
};

// The caller owns everything in the result: it closes both descriptors, and closes the pipe to let
// a child end before waiting for it.
Client connect_as(const Listener& l, bool ipv6, std::uint32_t uid, const int (&hold)[2]) {
    const sockaddr_storage to = loopback_endpoint(ipv6, l.port);
    const socklen_t len = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    Client c;
    if (uid == ::geteuid()) {
        c.fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Connecting before accept works in one thread, because the kernel completes the handshake
        // into the listener's backlog.
        if (::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) return c;
    } else {
        c.child = ::fork();
        // The child drops its own copy of the pipe's write end first; otherwise its read below
        // would never see the end of the pipe.
        if (c.child == 0) {
            ::close(hold[1]);
            // The group goes first, since after setuid the process may no longer change it. The
            // codes 90 and 91 tell a failed change of user from a failed connect, and _exit keeps
            // the child from running the test program's exit handlers.
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
            const int fd = ::socket(to.ss_family, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) ::_exit(91);
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
    }
    // A child that could not connect must not leave the test waiting in accept.
    pollfd ready{l.fd, POLLIN, 0};
    // After 30 seconds without a client, server stays -1, which the caller asserts on.
    if (::poll(&ready, 1, 30'000) == 1) c.server = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    return c;
}

TEST(SocketTable, TheKernelNamesTheOwnerOfOneConnection) {
    // With root, a client of the unprivileged user too: an owner read from the wrong place, or left
    // 0, must not pass.
    std::vector<std::uint32_t> owners{::geteuid()};
    // Only root can take another user's id, so other users test with their own alone.
    if (::geteuid() == 0) owners.push_back(65534);
    for (bool ipv6 : {false, true}) {
        Listener l(ipv6);
        if (l.port == 0) {
            EXPECT_TRUE(ipv6) << "no IPv4 loopback listener";
            continue;
        }
        for (const std::uint32_t uid : owners) {
            SCOPED_TRACE(std::string(ipv6 ? "IPv6" : "IPv4") + " client of uid " + std::to_string(uid));
            int hold[2];
            ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
            const Client c = connect_as(l, ipv6, uid, hold);
            const int server = c.server;
            ASSERT_GE(server, 0);
            sockaddr_storage peer{}, local{};
            socklen_t peer_len = sizeof peer, local_len = sizeof local;
            // Both addresses are taken from the accepted end: peer is the client's address, local
            // the listener's.
            ASSERT_EQ(::getpeername(server, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
            ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&local), &local_len), 0);

            // The client's socket has the two ends the other way round.
            auto client_owner = query_tcp_socket_uid(peer, local);
            ASSERT_TRUE(client_owner.has_value()) << client_owner.error().text;
            EXPECT_EQ(*client_owner, uid);
            auto server_owner = query_tcp_socket_uid(local, peer);
            ASSERT_TRUE(server_owner.has_value()) << server_owner.error().text;
            // The accepted end belongs to this process whoever the client is, so with a client of
            // another user the two queries must give different owners.
            EXPECT_EQ(*server_owner, ::geteuid());
            // A 4-tuple nobody holds; the listener on its local end is no connection.
            auto none = query_tcp_socket_uid(local, loopback_endpoint(ipv6, 1));
            ASSERT_TRUE(none.has_value()) << none.error().text;
            // A connection that does not exist is an empty answer, not an error.
            EXPECT_EQ(*none, std::nullopt);

            ::close(hold[1]);
            ::close(hold[0]);
            ::close(server);
            if (c.fd >= 0) ::close(c.fd);
            // The write end of the pipe is closed by now, so the child leaves its read and this
            // wait ends. Status 0 shows that it had changed user and connected.
            if (c.child > 0) {
                int status = 0;
                ::waitpid(c.child, &status, 0);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            }
        }
    }
}

}  // namespace
}  // namespace lwcore::platform
