// Request bodies that local clients send slowly, each within its route's limit: what the service
// holds for them in sum stays within its bound on bodies in progress (64 MiB), health answers all
// the while, the bodies beyond the bound are refused with 503, the memory goes back to the system
// when the clients leave, and bodies kept coming at any pace never keep out one sent at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/bundles.hpp"
#include "support/capability_signer.hpp"
#include "support/loopback.hpp"
#include "support/service_process.hpp"

namespace {

using namespace rediru::testing;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kMainBound = 2 * kMiB;  // the main routes' bound on a body
constexpr std::size_t kGateBound = 16 * kMiB;  // the capability API's
const std::string kBusyText =
    "Failed to buffer the request body: the bodies of requests in progress fill the memory set aside for them; "
    "try again later";

std::string post_head(const std::string& target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// A client that declares `declared` bytes, sends `burst` of them at once, then keeps sending at `rate`
// bytes a second, never sending the last byte, until stopped or refused. Its reply is what the
// service sent before the connection ended.
std::unique_ptr<fdn::test::DrippingClient> paced_client(std::uint16_t port, const std::string& target,
                                                       std::size_t declared, std::size_t burst, std::size_t rate) {
    std::string tenth(rate / 10, ' ');
    const std::size_t pieces = (declared - burst - 1) / tenth.size();
    return std::make_unique<fdn::test::DrippingClient>(connect_loopback(port, 3s),
                                                       post_head(target, declared) + std::string(burst, ' '),
                                                       std::move(tenth), 100ms, pieces);
}

}  // namespace

TEST(BodyMemory, SlowClientsCannotGrowTheService) {
    fdn::test::TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const HeaderList json = {{"Content-Type", "application/json"}};
    // One whole body first: once a block that large is freed, the allocator keeps later ones of that
    // size in its arenas rather than mapping them apart, which is where memory used to stay behind.
    EXPECT_EQ(svc.post("/api/workspace/mounts", std::string(kMainBound - 1, ' '), json).status, 400);
    [[maybe_unused]] const std::size_t resident_before = svc.memory_kib("VmRSS");

    // Forty bodies of 2 MiB: more than the bound holds.
    constexpr int kClients = 40;
    std::vector<int> clients;
    std::vector<std::thread> senders;
    for (int i = 0; i < kClients; ++i) {
        // A send that cannot go on for 3 s gives up: the client then just waits.
        const int fd = connect_loopback(svc.port(), 3s);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        senders.emplace_back([fd] {
            // All but the last byte, which never comes.
            fdn::test::send_all(fd, post_head("/api/workspace/mounts", kMainBound) + std::string(kMainBound - 1, ' '));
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

    // The bodies without room are refused once the wait for it ends; those that have it end with
    // their connections when they stall.
    int refused = 0;
    for (int fd : clients) {
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string reply = read_until_closed(fd);
        ::close(fd);
        if (reply.empty()) continue;
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << reply.substr(0, 300);
        EXPECT_TRUE(reply.ends_with(kBusyText)) << reply.substr(0, 300);
        ++refused;
    }
    EXPECT_GE(refused, kClients - 32);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator keeps freed blocks in quarantine, so only a plain build shows the
    // memory going back.
    EXPECT_TRUE(fdn::test::eventually([&] { return svc.memory_kib("VmRSS") < resident_before + 24 * 1024; }))
        << svc.memory_kib("VmRSS") << " KiB now, " << resident_before << " KiB before";
#endif
    EXPECT_EQ(svc.get("/api/health").status, 200);
}

// Clients that keep their bodies coming just above the pace below which a body gives its room up
// (64 KiB/s), or well above it, after a burst that takes the whole room: a small JSON body and a
// challenge request are still answered at once, a 50 MB bundle sent at full speed is installed, and
// what the service holds stays within the bound. The capability API refuses a request nobody signed
// before its body is read, so there such clients hold nothing at all. Refused for want of room, the
// small body would wait 10 s.
TEST(BodyMemory, PacedBodiesDoNotKeepPromptOnesOut) {
    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    const std::string apps = tmp.path().string() + "/home/Documents/LWAgentApps";
    tmp.write("home/Documents/LWAgentApps/catalog-by-category.json",
              R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})");
    std::filesystem::create_directories(apps + "/3-general");
    auto svc = ServiceProcess::start(tmp, {{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                                           {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", signer.key_id()}});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();

    std::string blob(50'000'000, '\0');
    std::mt19937_64 random(61);
    for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(blob.data() + i, &word, 8);
    }
    const std::string bundle = zip_bundle({{"bundle.manifest.json", R"({"title":"Big"})"},
                                           {"workflow/main.json", "{}"},
                                           {"assets/blob.bin", std::move(blob)}});
    ASSERT_GT(bundle.size(), 50'000'000u);
    const HeaderList json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(svc.post("/api/workspace/mounts", std::string(kMainBound - 1, ' '), json).status, 400);
    [[maybe_unused]] const std::size_t resident_before = svc.memory_kib("VmRSS");

    constexpr std::size_t kSlow = 66 * 1024;  // just above the pace floor
    constexpr std::size_t kFast = 200 * 1024;
    const std::string guarded = "/api/rovoze/workspace/mounts";
    struct Case {
        std::string name;
        std::string target;
        int clients;
        std::size_t declared;
        std::size_t burst;  // what takes the room: four times past it, up to the declared length
        std::size_t rate;
    } cases[] = {
        {"four unsigned just above the floor", guarded, 4, kGateBound, 4 * kMiB + 1, kSlow},
        {"four unsigned well above it", guarded, 4, kGateBound, 4 * kMiB + 1, kFast},
        {"sixteen unsigned just above the floor", guarded, 16, kGateBound, kMiB + 1, kSlow},
        {"sixteen unsigned well above it", guarded, 16, kGateBound, kMiB + 1, kFast},
        {"forty on a main route just above the floor", "/api/workspace/mounts", 40, kMainBound, kMiB + 1, kSlow},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<fdn::test::DrippingClient>> paced;
        for (int i = 0; i < c.clients; ++i) {
            paced.push_back(paced_client(svc.port(), c.target, c.declared, c.burst, c.rate));
            ASSERT_TRUE(paced.back()->connected());
        }
        // Their bursts are in and they have kept going for a while.
        std::this_thread::sleep_for(3s);

        const auto started = std::chrono::steady_clock::now();
        auto small = svc.post("/api/workspace/mounts", R"({"path":"not/absolute"})", json);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_NE(small.status, 503) << small.body;
        EXPECT_NE(small.status, 0) << small.error;
        EXPECT_LT(took, 8s);  // the room wait would run 10 s out
        auto challenge = svc.post("/api/rovoze/capability/challenges",
                                  CapabilitySigner::challenge_request_body(SignedRequest{}), json);
        EXPECT_EQ(challenge.status, 201) << challenge.body;
        auto installed = svc.post("/api/zuzod/install?appId=big-" + std::to_string(n++), bundle,
                                  {{"Content-Type", "application/octet-stream"}});
        EXPECT_EQ(installed.status, 200) << installed.body << installed.error;
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(svc.memory_kib("VmRSS"), resident_before + (64 + 24) * 1024) << resident_before << " KiB before";
#endif
        for (auto& p : paced) {
            const std::string& reply = p->finish();
            if (c.target == guarded) {
                EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply.substr(0, 300);
                EXPECT_NE(reply.find(R"("code":"CAPABILITY_AUTHORITY_REQUIRED")"), std::string::npos) << reply;
            } else if (reply.starts_with("HTTP/1.1 503 ")) {
                EXPECT_TRUE(reply.ends_with(kBusyText)) << reply.substr(0, 300);
            }
        }
    }
    EXPECT_EQ(svc.get("/api/health").status, 200);
}
