/*
 * Checks that a second start hands nothing to a listener on the broker port that runs under
 * another user id. The test forks a child that drops to user 65534, listens and counts
 * connections, while the parent tries two forwards and expects the same error from both. Two pipes
 * join the processes: one brings back a ready byte and later the count, the other stops the child
 * when the parent closes its end.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch/activation.hpp"

namespace lwcore {
namespace {

// A listener on 127.0.0.1:3512 that belongs to another user (65534), in a child process; it counts
// the connections it gets until `finish` is called.
class ForeignListener {
public:
    ForeignListener() {
        if (::pipe(report_) != 0 || ::pipe(stop_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report_[0]);
            ::close(stop_[1]);
            // The group goes first: once setuid has given up root, setgid to another group would
            // be refused.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(3512);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(91);
            char count = 0;
            (void)!::write(report_[1], &count, 1);
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // Nothing is written to the stop pipe; closing its last write end raises POLLHUP,
            // which is why the child closed its own copy.
            while (::poll(fds, 2, -1) > 0 && !(fds[1].revents & (POLLIN | POLLHUP))) {
                if (fds[0].revents & POLLIN) {
                    const int c = ::accept(fd, nullptr, nullptr);
                    if (c >= 0) ::close(c);
                    ++count;
                }
            }
            (void)!::write(report_[1], &count, 1);
            ::_exit(0);
        }
        ::close(report_[1]);
        ::close(stop_[0]);
        // Starts at 1 so that only a 0 byte really read, sent after listen succeeded, counts as
        // ready; a child that exits early gives end of file.
        char ready = 1;
        ready_ = ::read(report_[0], &ready, 1) == 1 && ready == 0;
    }
    bool ready() const { return ready_; }
    // The number of connections it got.
    int finish() {
        ::close(stop_[1]);
        // Stays -1 if the child sent no count, so a lost child cannot pass for zero connections.
        char count = -1;
        (void)!::read(report_[0], &count, 1);
        ::close(report_[0]);
        ::waitpid(pid_, nullptr, 0);
        return count;
    }

private:
    int report_[2] = {-1, -1};
    int stop_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool ready_ = false;
};

TEST(SecondStart, HandsNothingToABrokerPortOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ForeignListener foreign;
    ASSERT_TRUE(foreign.ready());
    const std::string callback = "lumenweaver://auth/?ticket=" + std::string(64, 'a') + "&origin=https://id.example";
    for (const std::vector<std::string>& args : {std::vector<std::string>{callback}, std::vector<std::string>{"lumenweaver://sharing"}}) {
        auto forwarded = forward_to_running_shell(args, false);
        ASSERT_FALSE(forwarded);
        EXPECT_EQ(forwarded.error().text, "session broker on 127.0.0.1:3512 belongs to another user");
    }
    EXPECT_EQ(foreign.finish(), 0);
}

}  // namespace
}  // namespace lwcore
