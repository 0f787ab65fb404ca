// Request bodies that local clients send slowly, each within its route's limit: what the service
// holds for them in sum stays within its bound on bodies in progress (64 MiB), health answers all
// the while, the memory goes back to the system when the clients leave, bodies kept coming at any
// pace never keep out one sent at once, and honest bodies that keep coming end, their spool files
// gone with them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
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

// A POST whose body goes out at a steady `rate` in tenths of a second, on a thread of its own, until
// all of it is sent or a reply begins. What it records: how much of its body had gone out then, and
// the reply.
class PacedPost {
public:
    PacedPost(std::uint16_t port, std::string head, std::string body, std::size_t rate)
        : head_(std::move(head)), body_(std::move(body)), thread_([this, port, rate] { run(port, rate); }) {}
    ~PacedPost() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the reply; the bytes of the body sent when it began.
    std::size_t finish() {
        if (thread_.joinable()) thread_.join();
        return sent_;
    }
    std::size_t size() const { return body_.size(); }
    int status() const { return reply_.starts_with("HTTP/1.1 ") ? std::atoi(reply_.c_str() + 9) : 0; }
    const std::string& reply() const { return reply_; }

private:
    void run(std::uint16_t port, std::size_t rate) {
        const int fd = connect_loopback(port, 30s);
        if (fd < 0) return;
        if (::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head_.size())) {
            ::close(fd);
            return;
        }
        const std::size_t tenth = std::max<std::size_t>(rate / 10, 1);
        auto next = std::chrono::steady_clock::now();
        while (sent_ < body_.size()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0) break;  // a reply (or the end) before the whole body
            const std::size_t n = std::min(tenth, body_.size() - sent_);
            const ssize_t put = ::send(fd, body_.data() + sent_, n, MSG_NOSIGNAL);
            if (put <= 0) break;
            sent_ += static_cast<std::size_t>(put);
            next += 100ms;
            std::this_thread::sleep_until(next);
        }
        reply_ = read_until_closed(fd);
        ::close(fd);
    }

    std::string head_;
    std::string body_;
    std::size_t sent_ = 0;
    std::string reply_;
    std::thread thread_;
};

// The service's open files in `folder`.
int files_open_in(pid_t pid, const std::string& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (!link_ec && target.starts_with(folder + "/")) ++n;
    }
    return n;
}

}  // namespace

// Honest bodies that keep coming while new ones start, past what the body memory could hold whole
// (2 MiB bodies at 512 KiB/s, twelve new ones a second for 8 s: some fifty at once), with a 20 MB
// bundle install at 2 MB/s beside them: at least nine in ten bodies end and none is refused once it has sent
// half its bytes, the install ends 200, resident memory stays within the body bound, and the spool
// files are gone once the bodies have ended. A start removes spool files that a crash left.
TEST(BodyMemory, HonestBodiesEndUnderChurn) {
    fdn::test::TempDir tmp;
    const std::string apps = tmp.path().string() + "/home/Documents/LWAgentApps";
    tmp.write("home/Documents/LWAgentApps/catalog-by-category.json",
              R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})");
    std::filesystem::create_directories(apps + "/3-general");
    const std::string spool = tmp.path().string() + "/state/state/request-bodies";
    tmp.write("state/state/request-bodies/body-left-by-a-crash", std::string(1024, 'x'));
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    EXPECT_TRUE(std::filesystem::is_directory(spool));
    EXPECT_TRUE(std::filesystem::is_empty(spool));
    const HeaderList json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(svc.post("/api/workspace/mounts", std::string(kMainBound - 1, ' '), json).status, 400);
    [[maybe_unused]] const std::size_t resident_before = svc.memory_kib("VmRSS");

    std::string blob(20'000'000, '\0');
    std::mt19937_64 random(65);
    for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(blob.data() + i, &word, 8);
    }
    std::string bundle = zip_bundle({{"bundle.manifest.json", R"({"title":"Paced"})"},
                                     {"workflow/main.json", "{}"},
                                     {"assets/blob.bin", std::move(blob)}});
    const std::string body(kMainBound - 1, ' ');
    const std::string head = "POST /api/workspace/mounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    std::vector<std::unique_ptr<PacedPost>> posts;
    std::unique_ptr<PacedPost> install;
    std::size_t resident_most = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 96; ++i) {
        std::this_thread::sleep_until(start + i * 1000ms / 12);
        posts.push_back(std::make_unique<PacedPost>(svc.port(), head, body, 512 * 1024));
        if (i == 12) {
            const std::string install_head = "POST /api/zuzod/install?appId=paced HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                             "Content-Type: application/octet-stream\r\nConnection: close\r\n"
                                             "Content-Length: " + std::to_string(bundle.size()) + "\r\n\r\n";
            install = std::make_unique<PacedPost>(svc.port(), install_head, std::move(bundle), 2'000'000);
        }
        if (i % 6 == 0) resident_most = std::max(resident_most, svc.memory_kib("VmRSS"));
    }
    EXPECT_GT(files_open_in(svc.pid(), spool), 0);

    int ended = 0;
    for (auto& post : posts) {
        const std::size_t sent = post->finish();
        if (sent == post->size() && post->status() != 503 && post->status() != 0) ++ended;
        if (post->status() == 503) {
            EXPECT_LT(sent, post->size() / 2) << post->reply().substr(0, 300);
        }
    }
    EXPECT_GE(ended * 10, static_cast<int>(posts.size()) * 9) << ended << " of " << posts.size();
    ASSERT_TRUE(install);
    EXPECT_EQ(install->finish(), install->size());
    EXPECT_EQ(install->status(), 200) << install->reply().substr(0, 400);
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(resident_most, resident_before + (64 + 24) * 1024) << resident_before << " KiB before";
#endif
    EXPECT_TRUE(fdn::test::eventually([&] { return files_open_in(svc.pid(), spool) == 0; }));
    EXPECT_TRUE(std::filesystem::is_empty(spool));
    EXPECT_EQ(svc.get("/api/health").status, 200);
}

TEST(BodyMemory, SlowClientsCannotGrowTheService) {
    fdn::test::TempDir tmp;
    auto svc = ServiceProcess::start(tmp);
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const HeaderList json = {{"Content-Type", "application/json"}};
    // One whole body first: once a block that large is freed, the allocator keeps later ones of that
    // size in its arenas rather than mapping them apart, which is where memory used to stay behind.
    EXPECT_EQ(svc.post("/api/workspace/mounts", std::string(kMainBound - 1, ' '), json).status, 400);
    [[maybe_unused]] const std::size_t resident_before = svc.memory_kib("VmRSS");

    // Forty bodies of 2 MiB: more than the bound holds whole.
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

    // Each holds one piece of memory and spools the rest, so none is refused: all end with their
    // connections when they stall.
    for (int fd : clients) {
        timeval tv{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const std::string reply = read_until_closed(fd);
        ::close(fd);
        EXPECT_EQ(reply, "");
    }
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

// 520 clients each declare a 2 MiB body, send 65 KiB and one byte of it, then one byte every 8 s
// (inside the 15 s bound on a body that brings nothing): each body is past its first piece, and had
// each kept a piece of memory while it waited, they would hold all that bodies still arriving may
// take. While they trickle, a small JSON body, one of 300 KiB, a challenge request and a 10 MB bundle
// install are all answered rather than refused for want of room, resident memory stays within the
// bound on bodies plus some tens of KiB per connection, and no trickler is refused or cut.
TEST(BodyMemory, TricklingBodiesHoldNoMemoryOthersNeed) {
    constexpr int kTricklers = 520;
    // The service holds a socket and a spool file for each, and this test a socket.
    rlimit files_before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files_before), 0);
    rlimit files = files_before;
    files.rlim_cur = std::min<rlim_t>(files_before.rlim_max, 8 * kTricklers);
    if (files.rlim_cur < 4 * kTricklers) GTEST_SKIP() << "the open-file limit is below " << 4 * kTricklers;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    struct RestoreLimit {
        rlimit limit;
        ~RestoreLimit() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{files_before};

    fdn::test::TempDir tmp;
    CapabilitySigner signer(tmp.path());
    tmp.write("home/Documents/LWAgentApps/catalog-by-category.json",
              R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})");
    std::filesystem::create_directories(tmp.path() / "home/Documents/LWAgentApps/3-general");
    auto svc = ServiceProcess::start(tmp, {{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                                           {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", signer.key_id()}});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const std::string spool = tmp.path().string() + "/state/state/request-bodies";
    const HeaderList json = {{"Content-Type", "application/json"}};
    EXPECT_EQ(svc.post("/api/workspace/mounts", std::string(kMainBound - 1, ' '), json).status, 400);
    [[maybe_unused]] const std::size_t resident_before = svc.memory_kib("VmRSS");

    std::vector<int> tricklers;
    for (int i = 0; i < kTricklers; ++i) {
        const int fd = connect_loopback(svc.port(), 30s);
        ASSERT_GE(fd, 0) << i;
        tricklers.push_back(fd);
        fdn::test::send_all(fd, post_head("/api/workspace/mounts", kMainBound) + std::string(65 * 1024 + 1, ' '));
    }
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::atomic<int> rounds{0};
    std::thread trickle([&] {
        std::unique_lock lock(mu);
        while (!cv.wait_for(lock, 8s, [&] { return stop; })) {
            for (int fd : tricklers) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            ++rounds;
        }
    });
    EXPECT_TRUE(fdn::test::eventually([&] { return files_open_in(svc.pid(), spool) == kTricklers; }))
        << files_open_in(svc.pid(), spool) << " bodies spooled";

    std::string blob(10'000'000, '\0');
    std::mt19937_64 random(67);
    for (std::size_t i = 0; i + 8 <= blob.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(blob.data() + i, &word, 8);
    }
    const std::string bundle = zip_bundle({{"bundle.manifest.json", R"({"title":"Beside"})"},
                                           {"workflow/main.json", "{}"},
                                           {"assets/blob.bin", std::move(blob)}});
    struct Case {
        std::string name;
        std::string target;
        std::string body;
        HeaderList headers;
        int status;
    } cases[] = {
        {"a small JSON body", "/api/workspace/mounts", R"({"path":"not/absolute/xy"})", json, 400},
        {"a body of 300 KiB", "/api/workspace/mounts", std::string(300 * 1024, ' '), json, 400},
        {"a challenge request", "/api/rovoze/capability/challenges",
         CapabilitySigner::challenge_request_body(SignedRequest{}), json, 201},
        {"a 10 MB bundle install", "/api/zuzod/install?appId=beside", bundle,
         {{"Content-Type", "application/octet-stream"}}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = svc.post(c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << reply.body.substr(0, 300) << reply.error;
    }
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(svc.memory_kib("VmRSS"), resident_before + (64 + 24) * 1024 + kTricklers * 64)
        << resident_before << " KiB before";
#endif
    // The tricklers themselves are honest: a byte of each has come since, and none was refused.
    EXPECT_TRUE(fdn::test::eventually([&] { return rounds >= 1; }));
    int answered = 0;
    for (int fd : tricklers) {
        char byte = 0;
        answered += ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 0);
    {
        std::lock_guard lock(mu);
        stop = true;
    }
    cv.notify_all();
    trickle.join();
    for (int fd : tricklers) ::close(fd);
    EXPECT_EQ(svc.get("/api/health").status, 200);
}
