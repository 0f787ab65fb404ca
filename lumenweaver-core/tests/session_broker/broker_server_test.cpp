#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "broker_test_support.hpp"
#include "session_broker/broker_http.hpp"
#include "session_broker/broker_request.hpp"
#include "session_broker/broker_server.hpp"

namespace lwcore::test {
namespace {

// One send to each connection, whatever it gives: some are cut while the others still send.
void send_all_best_effort(const std::vector<int>& fds, std::string_view bytes) {
    for (int fd : fds) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

const std::string kFixed = "cache-control: no-store\r\nx-content-type-options: nosniff\r\nconnection: close";

TEST_F(BrokerTest, QueryStringIsNoRouteAndTheReplyHasTheFixedForm) {
    EXPECT_EQ(exchange(port(), request("GET", "/api/session/status?x=1")),
              "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: 27\r\n" + kFixed +
                  "\r\n\r\n{\"error\":\"route not found\"}");
}

TEST_F(BrokerTest, RawRequestTable) {
    const std::string h = "Host: " + host() + "\r\n";
    const std::string status = "GET /api/session/status HTTP/1.1\r\n";
    const std::string logout = "POST /api/session/logout HTTP/1.1\r\n" + h;
    // A request of exactly 65,536 bytes in all: an activation padded with white space.
    std::string edge_head = "POST /api/shell/activate HTTP/1.1\r\n" + h + "Content-Type: application/json\r\nContent-Length: ";
    const std::string activation = R"({"action":"open-home"})";
    auto padded = [&](std::size_t total) {
        std::string head = edge_head + "00000\r\n\r\n";
        std::string body = activation + std::string(total - head.size() - activation.size(), ' ');
        std::string len = std::to_string(body.size());
        head = edge_head + std::string(5 - len.size(), '0') + len + "\r\n\r\n";
        return head + body;
    };
    struct Case {
        std::string what;
        std::string bytes;
        bool close_write;
        std::string status_line;
        std::string body;  // exact, or a prefix when it ends in "*"
    };
    const Case cases[] = {
        {"405 on the ticket path", "GET /api/session/ticket HTTP/1.1\r\n" + h + "\r\n", false,
         "HTTP/1.1 405 Method Not Allowed", R"({"error":"method not allowed"})"},
        {"lower-case method", "get /api/session/status HTTP/1.1\r\n" + h + "\r\n", false,
         "HTTP/1.1 405 Method Not Allowed", R"({"error":"method not allowed"})"},
        {"OPTIONS of the activation path", "OPTIONS /api/shell/activate HTTP/1.1\r\n" + h + "\r\n", false,
         "HTTP/1.1 405 Method Not Allowed", R"({"error":"method not allowed"})"},
        {"unknown path", "GET /api/nothing HTTP/1.1\r\n" + h + "\r\n", false, "HTTP/1.1 404 Not Found",
         R"({"error":"route not found"})"},
        {"HTTP/1.0", "GET /api/session/status HTTP/1.0\r\n" + h + "\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"only HTTP/1.1 is supported"})"},
        {"a fourth token", "GET /api/session/status HTTP/1.1 x\r\n" + h + "\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"only HTTP/1.1 is supported"})"},
        {"upper-case Host", status + "Host: LOCALHOST:" + std::to_string(port()) + "\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", R"({"error":"invalid Host header"})"},
        {"Host without port", status + "Host: 127.0.0.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid Host header"})"},
        {"no Host", status + "\r\n", false, "HTTP/1.1 400 Bad Request", R"({"error":"invalid Host header"})"},
        {"HOST header name", status + "HOST: localhost:" + std::to_string(port()) + "\r\n\r\n", false, "HTTP/1.1 200 OK",
         R"({"schema":"lumenweaver.session-broker.status.v1"*)"},
        {"exactly 65,536 bytes", padded(kBrokerRequestLimit), false, "HTTP/1.1 200 OK", R"({"ok":true})"},
        {"one byte more", padded(kBrokerRequestLimit + 1), false, "HTTP/1.1 400 Bad Request",
         R"({"error":"request body exceeds limit"})"},
        {"a head past the limit", status + h + "X-Pad: " + std::string(kBrokerRequestLimit, 'p') + "\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", R"({"error":"request exceeds limit"})"},
        {"Content-Length +5", logout + "Content-Length: +5\r\n\r\nhello", false, "HTTP/1.1 200 OK",
         R"({"revoked":true,"alreadySignedOut":true})"},
        {"Content-Length -1", logout + "Content-Length: -1\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid content-length"})"},
        {"Content-Length +", logout + "Content-Length: +\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid content-length"})"},
        {"Content-Length with a space", logout + "Content-Length: 1 2\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid content-length"})"},
        {"empty Content-Length", logout + "Content-Length:\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"invalid content-length"})"},
        {"Content-Length overflow", logout + "Content-Length: 18446744073709551616\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", R"({"error":"invalid content-length"})"},
        {"Content-Length near the 64-bit limit", logout + "Content-Length: 18446744073709551615\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", R"({"error":"request body exceeds limit"})"},
        {"a body ending early", logout + "Content-Length: 10\r\n\r\nabc", true, "HTTP/1.1 400 Bad Request",
         R"({"error":"request body ended early"})"},
        {"a stream ending in the head", status + "Host: 127", true, "HTTP/1.1 400 Bad Request",
         R"({"error":"request ended before headers"})"},
        {"a header without colon", status + h + "no colon here\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"malformed request header"})"},
        {"a head that is not UTF-8", status + h + "X-Name: \xff\xfe\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         R"({"error":"request headers are not UTF-8"})"},
        {"bytes after the body and a second request", logout + "Content-Length: 2\r\n\r\n{}" + request("GET", "/api/nothing"),
         false, "HTTP/1.1 200 OK", R"({"revoked":true,"alreadySignedOut":true})"},
    };
    for (const auto& c : cases) {
        const RawReply r = split_reply(exchange(port(), c.bytes, c.close_write));
        EXPECT_EQ(r.status_line, c.status_line) << c.what;
        if (c.body.ends_with('*')) {
            EXPECT_TRUE(r.body.starts_with(c.body.substr(0, c.body.size() - 1))) << c.what << ": " << r.body;
        } else {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
        EXPECT_TRUE(r.head.ends_with(kFixed)) << c.what << ": " << r.head;
        EXPECT_NE(r.head.find("content-length: " + std::to_string(r.body.size()) + "\r\n"), std::string::npos) << c.what;
    }
}

TEST_F(BrokerTest, SilentClientIsCutAndTheNextOneServed) {
    const int silent = connect_loopback(port());
    ASSERT_GE(silent, 0);
    std::string second;
    std::thread next([&] { second = exchange(port(), request("POST", "/api/session/logout")); });
    const RawReply cut = split_reply(read_to_end(silent));
    ::close(silent);
    next.join();
    EXPECT_EQ(cut.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_TRUE(cut.body.starts_with(R"({"error":"request read failed: )")) << cut.body;
    EXPECT_EQ(split_reply(second).body, R"({"revoked":true,"alreadySignedOut":true})");
}

// Clients past those served at once wait in the listener's backlog, however many come at once: a
// connection the backlog had no room for would be dropped and tried again only after a second or more,
// behind clients that are each cut only after seconds.
TEST_F(BrokerTest, ManyClientsAtOnceAllGetConnected) {
    constexpr int kClients = 300;
    // Short of the second after which a client whose first try was dropped tries again; readiness is
    // asked with a zero wait once it has passed, so a slow test thread misses none that connected.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        const sockaddr_in addr = fdn::test::loopback_address(port());
        const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << i;
    }
    // Each is connected once the handshake is done, in a moment on loopback when the backlog has room.
    int connected = 0;
    for (int fd : fds) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        int error = -1;
        socklen_t len = sizeof error;
        if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0)
            ++connected;
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(connected, kClients);
}

TEST_F(BrokerTest, AClientDrippingItsHeadHoldsNoOtherClient) {
    // One byte every 100 ms: no read waits long, and the head goes on for 10 s.
    const int drip = connect_loopback(port());
    ASSERT_GE(drip, 0);
    std::atomic<bool> answered{false};
    std::thread dripper([&] {
        const std::string bytes = "GET /api/session/status HTTP/1.1\r\nX-Drip: " + std::string(200, 'd');
        for (std::size_t i = 0; i < bytes.size() && i < 100 && !answered; ++i) {
            if (::send(drip, bytes.data() + i, 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const RawReply status = call("GET", "/api/session/status");
    // Still dripping, and not yet answered: the status was served beside it, not after it.
    char byte;
    const ssize_t early = ::recv(drip, &byte, 1, MSG_DONTWAIT);
    const int early_errno = errno;
    answered = true;
    dripper.join();
    ::close(drip);
    EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(early < 0 && early_errno == EAGAIN) << "the dripping client was answered or cut first";
}

// More clients sending their heads slowly than requests are served at once, and than connections are
// held at once: a client that sends its request at once is answered long before any of them is cut.
TEST_F(BrokerTest, ManyDrippingClientsHoldNoPromptClient) {
    constexpr std::size_t kDrips = kBrokerHeldLimit + 22;
    std::vector<int> drips;
    for (std::size_t i = 0; i < kDrips; ++i) {
        const int fd = connect_loopback(port());
        ASSERT_GE(fd, 0) << i;
        drips.push_back(fd);
    }
    // Each sends a header line every half second, so that no read of theirs ever waits long.
    std::atomic<bool> done{false};
    std::thread dripper([&] {
        send_all_best_effort(drips, "GET /api/session/status HTTP/1.1\r\n");
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            send_all_best_effort(drips, "X-Drip: d\r\n");
        }
    });
    // Connected after all of them, so behind them in the listener's backlog.
    const int prompt = connect_loopback(port());
    ASSERT_GE(prompt, 0);
    fdn::test::send_all(prompt, request("GET", "/api/session/status"));
    // Far short of the time after which a dripping client is cut.
    pollfd p{prompt, POLLIN, 0};
    const bool answered = ::poll(&p, 1, 5000) == 1;
    const RawReply status = split_reply(answered ? read_to_end(prompt) : std::string());
    ::close(prompt);
    done = true;
    dripper.join();
    for (int fd : drips) ::close(fd);
    EXPECT_TRUE(answered) << "the prompt client waited for the dripping ones";
    EXPECT_EQ(status.status_line, "HTTP/1.1 200 OK");
}

TEST(BrokerRequest, AHeadThatNeverEndsIsCutAtTheDeadline) {
    using namespace std::chrono_literals;
    const auto opened = std::chrono::steady_clock::now();
    struct Case {
        std::string what;
        std::chrono::milliseconds every;  // between bytes
        std::size_t bytes;
        std::chrono::steady_clock::duration deadline;  // after the opening
    };
    const Case cases[] = {
        {"a byte every 50 ms: no read waits long", 50ms, 600, kBrokerRequestTime},
        {"bytes that stop: the read waits its time-out", 50ms, 20, 20 * 50ms + kBrokerReadTimeout},
        {"nothing at all", 0ms, 0, kBrokerReadTimeout},
    };
    for (const auto& c : cases) {
        BrokerRequestReader reader(3512, opened);
        const std::string head = "GET / HTTP/1.1\r\nX-Drip: " + std::string(c.bytes, 'd');
        auto at = opened;
        for (std::size_t i = 0; i < c.bytes; ++i) {
            at += c.every;
            ASSERT_FALSE(reader.add(std::string_view(head).substr(i, 1), at)) << c.what;
        }
        EXPECT_EQ(reader.deadline() - opened, c.deadline) << c.what;
        EXPECT_EQ(reader.failed(ETIMEDOUT).text, "request read failed: Connection timed out (os error 110)") << c.what;
    }
}

TEST_F(BrokerTest, StopEndsAConnectionStillReading) {
    const int silent = connect_loopback(port());
    ASSERT_GE(silent, 0);
    // Connections are taken in order: once a later one is answered, the silent one is being read.
    ASSERT_EQ(call("GET", "/api/session/status").status_line, "HTTP/1.1 200 OK");
    stop_session_broker(*broker_);
    const RawReply cut = split_reply(read_to_end(silent));
    ::close(silent);
    EXPECT_EQ(cut.body, R"x({"error":"request read failed: Operation canceled (os error 125)"})x");
}

TEST_F(BrokerTest, StopIsIdempotentAndFreesThePort) {
    bool named = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "lw-session-brok";
    }
    EXPECT_TRUE(named) << "no thread named lw-session-brok";
    const std::uint16_t used = port();
    stop_session_broker(*broker_);
    stop_session_broker(*broker_);
    EXPECT_FALSE(broker_->running->load());
    EXPECT_EQ(connect_loopback(used), -1);
    auto again = start_session_broker({data_.path(), "base", platform::Environment::of({}), used});
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ((*again)->identity_origin, "https://id.rovoze.com");
    // The port is held: a second start there fails with the system's reason.
    auto taken = start_session_broker({data_.path(), "base", platform::Environment::of({}), used});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().text, "session broker cannot bind 127.0.0.1:" + std::to_string(used) +
                                      ": Address already in use (os error 98)");
    // After stopping, nothing can be sent any more: the activation channel is disconnected.
    stop_session_broker(**again);
    ActivationMessage m;
    EXPECT_EQ((*again)->activation_receiver.try_receive(m), ActivationReceiver::State::Disconnected);
}

TEST(BrokerStart, IdentityOriginFromTheEnvironment) {
    fdn::test::TempDir data("lw-broker-start");
    struct Case {
        std::optional<std::string> value;
        std::string result;
    };
    const Case cases[] = {
        {std::nullopt, "https://id.rovoze.com"},
        {"https://ID.example.test:443/", "https://id.example.test"},
        {"", "identity origin must be a valid URL"},
        {"http://id.example.test", "identity origin must be HTTPS or loopback HTTP"},
        {"https://id.example.test/login", "identity origin must not contain a path"},
    };
    for (const auto& c : cases) {
        platform::Environment::Variables vars;
        if (c.value) vars["LW_IDENTITY_ORIGIN"] = *c.value;
        auto r = start_session_broker({data.path(), "base", platform::Environment::of(vars), 0});
        EXPECT_EQ(r ? (*r)->identity_origin : r.error().text, c.result);
    }
}

}  // namespace
}  // namespace lwcore::test
