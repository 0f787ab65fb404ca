/*
 * Tests how the owner of a loopback TCP connection is found and what the broker does with a client
 * of another user. The first test parses socket tables in the kernel's text format and looks up
 * user ids in the result. The second starts a real broker and connects to it from a child process
 * that has given up root.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "broker_test_support.hpp"
#include "platform/socket_table.hpp"
#include "session_broker/peer_owner.hpp"

namespace lwcore::test {
namespace {

// 127.0.0.1:3512 is 0100007F:0DB8; ports 40000, 40001, 40002 are 9C40, 9C41, 9C42.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0DB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 100 1 0 100 0 0 10 0\n"
    "   1: 0100007F:9C40 0100007F:0DB8 01 00000000:00000000 00:00000000 00000000  1000        0 101 1 0 20 4 30 10 -1\n"
    "   2: 0100007F:0DB8 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 102 1 0 20 4 30 10 -1\n"
    "   3: 0100007F:9C41 0100007F:0DB8 01 00000000:00000000 00:00000000 00000000 65534        0 103 1 0 20 4 30 10 -1\n"
    "   4: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     5        0 104 1 0 100 0 0 10 0\n"
    "   5: 0200007F:1B58 00000000:0000 0A 00000000:00000000 00:00000000 00000000     6        0 105 1 0 100 0 0 10 0\n";
// A dual-stack client socket: ::ffff:127.0.0.1 port 40003 (9C43) to 127.0.0.1:3512.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:0DB8 01 00000000:00000000 00:00000000 00000000  2000        0 106 1 0 20 4 30 10 -1\n";

TEST(PeerOwner, SocketTableLookups) {
    auto sockets = platform::parse_tcp_table(kTcp, false);
    // Both tables go into one list, because an IPv4 client on a dual-stack socket is listed in the
    // IPv6 table.
    for (auto& s : platform::parse_tcp_table(kTcp6, true)) sockets.push_back(s);
    struct Case {
        const char* peer;
        std::uint16_t peer_port;
        std::optional<std::uint32_t> uid;
    };
    const Case cases[] = {
        {"127.0.0.1", 40000, 1000u},
        {"127.0.0.1", 40001, 65534u},
        {"127.0.0.1", 40002, std::nullopt},
        {"127.0.0.1", 40003, 2000u},
        {"127.0.0.2", 40000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(connection_peer_uid(sockets, c.peer, c.peer_port, "127.0.0.1", 3512), c.uid) << c.peer_port;
    // Zero is a found owner, root; a port without a listener gives an empty optional instead.
    EXPECT_EQ(loopback_listener_uid(sockets, 3512), 0u);
    EXPECT_EQ(loopback_listener_uid(sockets, 8080), 5u);  // any address
    EXPECT_EQ(loopback_listener_uid(sockets, 7000), std::nullopt);  // 127.0.0.2 only
    EXPECT_EQ(loopback_listener_uid(sockets, 9), std::nullopt);
}

// Runs `body` in a child process that has dropped to the unprivileged user; its exit code.
int as_nobody(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to go first, since after setuid the process may no longer change it.
        // Leaving through _exit keeps the child from running the test program's exit handlers.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BrokerTest, AnotherUsersClientGetsNoReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // Built before the fork: the child allocates nothing.
    const std::string req = request("GET", "/api/session/status");
    const std::uint16_t p = port();
    // The child can report through its exit code alone: 0 for no reply, 1 for a reply, 2 for no
    // connection, and 90 when the user could not be changed.
    const int code = as_nobody([&] {
        const int fd = connect_loopback(p);
        if (fd < 0) return 2;
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        char c;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        return n > 0 ? 1 : 0;  // closed or reset without a byte of reply
    });
    EXPECT_EQ(code, 0) << "1: the other user got a reply";
    // The same request from the broker's own user succeeds, so the silence above is due to the
    // user and not to the request.
    EXPECT_EQ(split_reply(exchange(port(), request("GET", "/api/session/status"))).status_line, "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace lwcore::test
