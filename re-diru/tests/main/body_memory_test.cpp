// Request bodies that local clients send slowly, each within its route's limit: what the service
// holds for them in sum stays within its bound on bodies in progress (64 MiB), health answers all
// the while, the bodies beyond the bound are refused with 503, and the memory goes back to the
// system when the clients leave.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/service_process.hpp"

namespace {

using namespace rediru::testing;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kDeclared = 16 * kMiB;  // the capability API's own bound on a body

}  // namespace

TEST(BodyMemory, SlowClientsCannotGrowTheService) {
    fdn::test::TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const HeaderList json = {{"Content-Type", "application/json"}};
    // One whole body first: once a block that large is freed, the allocator keeps later ones of that
    // size in its arenas rather than mapping them apart, which is where memory used to stay behind.
    EXPECT_EQ(svc.post("/api/rovoze/workspace/mounts", std::string(kDeclared - 1, ' '), json).status, 503);
    [[maybe_unused]] const std::size_t resident_before = svc.memory_kib("VmRSS");

    constexpr int kClients = 16;
    std::vector<int> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < kClients; ++i) {
        // A send that cannot go on for 3 s gives up: the client then just waits.
        const int fd = connect_loopback(svc.port(), 3s);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        senders.emplace_back([fd] {
            const std::string head =
                "POST /api/rovoze/workspace/mounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
            if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) return;
            const std::string piece(kMiB, ' ');
            // All but the last byte, which never comes.
            for (std::size_t left = kDeclared - 1; left > 0;) {
                const ssize_t sent = ::send(fd, piece.data(), std::min(left, piece.size()), MSG_NOSIGNAL);
                if (sent <= 0) return;
                left -= static_cast<std::size_t>(sent);
            }
        });
    }
    for (auto& t : senders) t.join();

    auto health = svc.get("/api/health");
    EXPECT_EQ(health.status, 200);
#if !defined(__SANITIZE_ADDRESS__)
    // A body's room grows in steps as its bytes arrive; AddressSanitizer keeps each step's freed block in
    // quarantine, so only a plain build shows what the bodies themselves hold.
    const std::size_t resident_held = svc.memory_kib("VmRSS");
    EXPECT_LT(resident_held, resident_before + (64 + 24) * 1024) << resident_before << " KiB before";
#endif

    // The bodies without room are refused once the wait for it ends; the four that have it end with
    // their connections when they stall.
    int refused = 0;
    for (int fd : clients) {
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string reply = read_until_closed(fd);
        ::close(fd);
        if (reply.empty()) continue;
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 300);
        EXPECT_NE(reply.find(R"("code":"CAPABILITY_REQUEST_BODY_BUSY")"), std::string::npos) << reply.substr(0, 300);
        ++refused;
    }
    EXPECT_GE(refused, kClients - 4);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator keeps freed blocks in quarantine, so only a plain build shows the
    // memory going back.
    EXPECT_TRUE(fdn::test::eventually([&] { return svc.memory_kib("VmRSS") < resident_before + 24 * 1024; }))
        << svc.memory_kib("VmRSS") << " KiB now, " << resident_before << " KiB before";
#endif
    EXPECT_EQ(svc.get("/api/health").status, 200);
}
