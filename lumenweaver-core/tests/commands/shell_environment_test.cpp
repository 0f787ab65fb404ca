// The pack commands of a page follow the environment the shell's services were given, not the
// process's: a proxy variable that only the services hold routes their requests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "command_bench.hpp"
#include "support/loopback.hpp"

namespace lwcore {
namespace {

// A proxy on loopback that refuses every request and remembers each request line.
class RecordingProxy {
public:
    RecordingProxy() : fd_(fdn::test::listen_on_loopback(0, 8)), port_(fd_ >= 0 ? fdn::test::bound_port(fd_) : 0) {
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~RecordingProxy() {
        if (fd_ < 0) return;
        // Wakes the accept.
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    RecordingProxy(const RecordingProxy&) = delete;
    RecordingProxy& operator=(const RecordingProxy&) = delete;

    unsigned short port() const { return port_; }
    std::vector<std::string> request_lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    void serve() {
        for (;;) {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            std::string head;
            if (fdn::test::read_head(client, head)) {
                std::lock_guard lock(mutex_);
                lines_.push_back(head.substr(0, head.find("\r\n")));
            }
            fdn::test::send_all(client, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            ::close(client);
        }
    }

    int fd_;
    unsigned short port_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST(ShellEnvironment, PackCommandsUseTheProxyOfTheShellsEnvironment) {
    RecordingProxy proxy;
    ASSERT_NE(proxy.port(), 0);
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    // The process itself has no such proxy: only the services were given it.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        ASSERT_TRUE(value == nullptr || proxy_url != value) << name;
    }
    // The feed host never resolves; through the proxy it is never looked up here.
    test::CommandBench bench({.feed_base = "https://feed.invalid", .env = {{"https_proxy", proxy_url}}});
    bench.open_window("home", "lwui://localhost/index.html");
    struct Row {
        std::string command, args;
    };
    const Row rows[] = {{"install_pack", R"({"id":"flow"})"}, {"fetch_pack_feed", "{}"}};
    std::size_t seen = 0;
    for (const auto& r : rows) {
        const std::string answer = bench.call("home", r.command, r.args);
        EXPECT_TRUE(answer.starts_with("error ")) << r.command << ": " << answer;
        const auto lines = proxy.request_lines();
        ASSERT_EQ(lines.size(), seen + 1) << r.command;
        EXPECT_EQ(lines.back(), "CONNECT feed.invalid:443 HTTP/1.1") << r.command;
        ++seen;
    }
}

}  // namespace
}  // namespace lwcore
