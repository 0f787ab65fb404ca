#pragma once
// A broker of the library on a free loopback port, its data in a temporary folder, its identity
// origin the fake authority's; and a raw TCP client that sends bytes and reads the reply to the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "session_broker/session_broker.hpp"
#include "support/fake_identity.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::test {

// Connects to 127.0.0.1:port; -1 when it cannot.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in addr = fdn::test::loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Sends the bytes (and, with `close_write`, ends the stream) and returns everything the server sent.
inline std::string exchange(std::uint16_t port, std::string_view bytes, bool close_write = false) {
    const int fd = connect_loopback(port);
    if (fd < 0) return "(no connection)";
    fdn::test::send_all(fd, bytes);
    if (close_write) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

struct RawReply {
    std::string status_line;
    std::string head;  // without the status line
    std::string body;
};

inline RawReply split_reply(const std::string& raw) {
    RawReply r;
    const auto line_end = raw.find("\r\n");
    const auto head_end = raw.find("\r\n\r\n");
    if (line_end == std::string::npos || head_end == std::string::npos) return {raw, {}, {}};
    r.status_line = raw.substr(0, line_end);
    r.head = raw.substr(line_end + 2, head_end - line_end - 2);
    r.body = raw.substr(head_end + 4);
    return r;
}

class BrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = start_session_broker(
            {data_.path(), "base", platform::Environment::of({{"LW_IDENTITY_ORIGIN", identity_.origin() + "/"}}), 0});
        ASSERT_TRUE(started) << started.error().text;
        broker_ = std::move(*started);
    }

    std::uint16_t port() const { return broker_->port; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    // A request with Host and, for a body, Content-Length; `extra` are more header lines.
    std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                        const std::string& extra = {}) const {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra;
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    RawReply call(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& extra = {}) const {
        return split_reply(exchange(port(), request(method, target, body, extra)));
    }

    std::string callback_url(const std::string& origin) const {
        return "lumenweaver://auth/?ticket=" + std::string(64, 'a') + "&origin=" + origin;
    }
    RawReply adopt(const std::string& extra = {}) const {
        return call("POST", "/api/session/adopt", R"({"url":")" + callback_url(identity_.origin()) + R"("})",
                    "Content-Type: application/json\r\n" + extra);
    }
    std::filesystem::path session_file() const { return data_.path() / "session.dpapi"; }

    FakeIdentity identity_;
    fdn::test::TempDir data_{"lw-broker"};
    std::shared_ptr<SessionBrokerHandle> broker_;
};

}  // namespace lwcore::test
