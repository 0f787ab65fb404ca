// A shortage of the service's own while it reads request bodies (descriptors, disk) is answered 503 with
// its cause, never as the client's error, and health still answers meanwhile.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bundles.hpp"
#include "support/eventually.hpp"
#include "support/service_process.hpp"

namespace {

using namespace rediru::testing;
using namespace std::chrono_literals;
using fdn::test::TempDir;

constexpr std::size_t kKiB = 1024;
// What the JSON reader answers for a body of blanks: it was read whole.
const std::string kReadWhole = "Failed to parse the request body as JSON";

std::string mounts_post_head(std::size_t length) {
    return "POST /api/workspace/mounts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

int reply_status(const std::string& reply) {
    return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

std::string reply_body(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// The open-file limits of a process as /proc shows them: "<soft> <hard>".
std::string file_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(14));
        std::string soft, hard;
        words >> soft >> hard;
        return soft + " " + hard;
    }
    return "";
}

// Why the service cannot be started here under a limit of its own (`prlimit`) with this process
// holding hundreds of connections to it; nothing when it can, this process's own open-file limit
// raised to 1024 where it may be.
std::optional<std::string> limited_start_unavailable() {
    rlimit own{};
    ::getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_cur < 1024 && own.rlim_max >= 1024) {
        own.rlim_cur = 1024;
        ::setrlimit(RLIMIT_NOFILE, &own);
    }
    if (own.rlim_cur < 1024) return "this test needs 600 descriptors of its own";
    if (std::system("command -v prlimit >/dev/null 2>&1") != 0) return "no prlimit here";
    return std::nullopt;
}

// Adds what the service has sent on `fd` to `reply`, and closes `fd` (setting it to -1) once the
// service has closed the connection or it failed.
void take_reply(int& fd, std::string& reply) {
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
        reply.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
    }
}

// Clients that each send their request's head and its body's first `burst` bytes at once, then the rest
// in pieces of `piece` bytes every 100 ms, all on one thread; each stops sending when its reply begins
// and reads it until the service closes the connection.
class SlowBodies {
public:
    // Mounts of `length` bytes of blanks.
    SlowBodies(std::uint16_t port, int count, std::size_t length, std::size_t burst, std::size_t piece)
        : SlowBodies(port, std::vector<std::string>(count, mounts_post_head(length) + std::string(length, ' ')), burst,
                     piece) {}
    // Each of `requests`, a head and its body.
    SlowBodies(std::uint16_t port, const std::vector<std::string>& requests, std::size_t burst, std::size_t piece)
        : piece_(piece) {
        for (const auto& request : requests) {
            const std::size_t first = std::min(request.find("\r\n\r\n") + 4 + burst, request.size());
            Client c;
            c.fd = connect_loopback(port, 10s);
            c.out = request.substr(0, first);
            c.pending = request.substr(first);
            clients_.push_back(std::move(c));
        }
    }
    ~SlowBodies() {
        for (auto& c : clients_)
            if (c.fd >= 0) ::close(c.fd);
    }

    // Runs until every client has its reply or the service closed its connection.
    void run() {
        auto next = std::chrono::steady_clock::now();
        for (;;) {
            std::vector<pollfd> waits;
            std::vector<Client*> owners;
            for (auto& c : clients_) {
                if (c.fd < 0) continue;
                const bool sending = c.reply.empty() && !c.out.empty();
                waits.push_back({c.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
                owners.push_back(&c);
            }
            if (waits.empty()) return;
            ::poll(waits.data(), waits.size(), 20);
            for (std::size_t i = 0; i < waits.size(); ++i) {
                Client& c = *owners[i];
                if (waits[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    take_reply(c.fd, c.reply);
                    continue;
                }
                if ((waits[i].revents & POLLOUT) && c.reply.empty()) {
                    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
                }
            }
            if (std::chrono::steady_clock::now() >= next) {
                next += 100ms;
                for (auto& c : clients_) {
                    if (c.fd < 0 || !c.reply.empty() || c.pending.empty()) continue;
                    const std::size_t n = std::min(piece_, c.pending.size());
                    c.out.append(c.pending, 0, n);
                    c.pending.erase(0, n);
                }
            }
        }
    }

    std::vector<std::string> replies() const {
        std::vector<std::string> all;
        for (const auto& c : clients_) all.push_back(c.reply);
        return all;
    }

private:
    struct Client {
        int fd = -1;
        std::string out;      // bytes waiting to be sent
        std::string pending;  // bytes of the body not yet queued
        std::string reply;
    };
    std::size_t piece_;
    std::vector<Client> clients_;
};

// Clients that each send `opening` at once, then a blank every `gap`, on a thread of their own until
// stop(); each stops sending when its reply begins, and is read until the service closes it.
class Tricklers {
public:
    // Each sends a head declaring `length` bytes of a mount's body and the first `first` of them.
    Tricklers(std::uint16_t port, int count, std::size_t length, std::size_t first, std::chrono::milliseconds gap,
              bool reopen = false)
        : Tricklers(port, count, mounts_post_head(length) + std::string(first, ' '), gap, reopen) {}
    // With `reopen`, a client whose connection the service ends opens another at once, as a program
    // that reconnects as fast as it is dropped does; the replies are then counted, not kept.
    Tricklers(std::uint16_t port, int count, std::string opening, std::chrono::milliseconds gap, bool reopen)
        : port_(port), head_(std::move(opening)), gap_(gap), reopen_(reopen) {
        for (int i = 0; i < count; ++i) {
            const int fd = open_one();
            if (fd >= 0) clients_.push_back({fd, {}});
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Tricklers() { stop(); }

    std::size_t connected() const { return clients_.size(); }
    // Ends the trickle and closes every connection left; the replies stay.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : clients_)
            if (c.fd >= 0) ::close(c.fd);
        for (auto& c : clients_) c.fd = -1;
    }
    std::vector<std::string> replies() const {
        std::vector<std::string> all;
        for (const auto& c : clients_)
            if (!c.reply.empty()) all.push_back(c.reply);
        return all;
    }
    std::size_t reopened() const { return reopened_; }

private:
    struct Client {
        int fd = -1;
        std::string reply;
    };
    int open_one() const {
        const int fd = connect_loopback(port_, 10s);
        if (fd < 0) return -1;
        if (::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head_.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        auto next = std::chrono::steady_clock::now() + gap_;
        while (!done_) {
            std::vector<pollfd> waits;
            std::vector<Client*> owners;
            for (auto& c : clients_) {
                if (c.fd < 0) continue;
                waits.push_back({c.fd, POLLIN, 0});
                owners.push_back(&c);
            }
            ::poll(waits.data(), waits.size(), 50);
            for (std::size_t i = 0; i < waits.size(); ++i) {
                if (!(waits[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                Client& c = *owners[i];
                take_reply(c.fd, c.reply);
                if (reopen_ && (c.fd < 0 || !c.reply.empty())) {
                    if (c.fd >= 0) ::close(c.fd);
                    c = {open_one(), {}};
                    ++reopened_;
                }
            }
            if (std::chrono::steady_clock::now() < next) continue;
            next += gap_;
            for (auto& c : clients_)
                if (c.fd >= 0 && c.reply.empty()) (void)::send(c.fd, " ", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }

    std::uint16_t port_;
    std::string head_;
    std::chrono::milliseconds gap_;
    bool reopen_;
    std::atomic<std::size_t> reopened_{0};
    std::vector<Client> clients_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// Bytes that no compressor shrinks, so that a bundle holding them is as long on the wire.
std::string noise(std::size_t size) {
    std::mt19937_64 random(78);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// A catalog with one empty category, "3-general", for installs to go to.
void write_empty_catalog(TempDir& tmp) {
    tmp.write("home/Documents/LWAgentApps/catalog-by-category.json",
              R"({"categories":[{"id":"3-general","title":"General","apps":[]}],"count":0})");
    std::filesystem::create_directories(tmp / "home/Documents/LWAgentApps/3-general");
}

// A bundle that holds `size` bytes of noise, about as long.
std::string noise_bundle(std::size_t size) {
    return zip_bundle({{"bundle.manifest.json", R"({"title":"Noise"})"},
                       {"workflow/main.json", "{}"},
                       {"assets/noise.bin", noise(size)}});
}

// The head of an install of a bundle `length` bytes long as `app` in "3-general".
std::string install_head(const std::string& app, std::size_t length) {
    return "POST /api/zuzod/install?appId=" + app + "&category=3-general HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

// Under an open-file limit of 256 that the service cannot raise, 300 bodies of 200 KiB sent slowly (each
// past its first 64 KiB at once, so each wants a spool file) would take more descriptors than there are:
// each is read whole or refused with 503 naming the cause, none is refused as the client's error, and
// health answers all the while.
TEST(BodyShortage, DescriptorsRunningShortIsTheServicesShortage) {
    if (auto why = limited_start_unavailable()) GTEST_SKIP() << *why;
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp, {}, {"prlimit", "--nofile=256:256"});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    ASSERT_EQ(file_limits(svc.pid()), "256 256");

    std::atomic<bool> done{false};
    std::vector<std::string> health_failures;
    int health_checks = 0;
    std::thread health([&] {
        while (!done) {
            const auto reply = raw_http_request(
                svc.port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            ++health_checks;
            if (reply.status != 200) health_failures.push_back(reply.error.empty() ? reply.body : reply.error);
            std::this_thread::sleep_for(300ms);
        }
    });
    SlowBodies bodies(svc.port(), 300, 200 * kKiB, 100 * kKiB, 1 * kKiB);
    bodies.run();
    done = true;
    health.join();

    int read_whole = 0, refused = 0;
    for (const auto& reply : bodies.replies()) {
        const int status = reply_status(reply);
        // A connection that the service closed before reading its request, as it closes those without a
        // request in progress to make room, has no reply.
        if (reply.empty()) continue;
        if (status == 503) {
            ++refused;
            EXPECT_TRUE(reply_body(reply).starts_with("Failed to buffer the request body: ")) << reply.substr(0, 400);
            EXPECT_NE(reply_body(reply).find("descriptors"), std::string::npos) << reply.substr(0, 400);
        } else {
            ++read_whole;
            EXPECT_EQ(status, 400) << reply.substr(0, 400);
            EXPECT_TRUE(reply_body(reply).starts_with(kReadWhole)) << reply.substr(0, 400);
        }
    }
    EXPECT_GT(read_whole, 0);
    EXPECT_GT(health_checks, 3);
    EXPECT_TRUE(health_failures.empty()) << health_failures.size() << " of " << health_checks << ": "
                                         << (health_failures.empty() ? "" : health_failures.front());
    EXPECT_EQ(svc.get("/api/health").status, 200);
    EXPECT_EQ(svc.stop(), 0);
}

// Under `ulimit -n 1024` (soft and hard alike, so the service shares 1024), 256 clients that each send
// a head declaring 2 MiB and 100 bytes and the first byte of their body, then trickle, and 300 heads whose
// body never comes hold no file and so no descriptor place: small bodies, sent with their head or after
// it, a capability challenge and a 10 MB install that needs a file all get their real answers.
TEST(BodyShortage, SlowClientsWithoutFilesLeaveBodiesTheirDescriptors) {
    constexpr int kTricklers = 256, kHeadsOnly = 300;
    if (auto why = limited_start_unavailable()) GTEST_SKIP() << *why;
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp, {}, {"prlimit", "--nofile=1024:1024"});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    ASSERT_EQ(file_limits(svc.pid()), "1024 1024");

    // Closed before the service stops, whose drain would wait for their requests; or at any return.
    struct SlowClients {
        std::vector<int> fds;
        void close() {
            for (int fd : fds) ::close(fd);
            fds.clear();
        }
        ~SlowClients() { close(); }
    } slow_clients;
    std::vector<int>& slow = slow_clients.fds;
    for (int i = 0; i < kTricklers + kHeadsOnly; ++i) {
        const int fd = connect_loopback(svc.port(), 10s);
        ASSERT_GE(fd, 0);
        slow.push_back(fd);
        const std::string head =
            i < kTricklers ? "POST /api/zuzod/install?appId=slow&category=3-general HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Length: " + std::to_string(2 * 1024 * kKiB + 100) + "\r\n\r\nP"
                           : mounts_post_head(100);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    }
    ASSERT_TRUE(fdn::test::eventually([&] { return svc.open_sockets() > slow.size(); }, 20s)) << svc.open_sockets();

    std::filesystem::create_directories(tmp / "with-head");
    const auto mount_body = [&](const std::string& folder) { return R"({"path":")" + (tmp / folder).string() + R"("})"; };
    const std::string with_head = mount_body("with-head");
    const auto mounted = raw_http_request(svc.port(), mounts_post_head(with_head.size()) + with_head);
    EXPECT_EQ(mounted.status, 200) << mounted.body;

    // A body that follows its head 50 ms later, whole or from its middle: the first half waits for the
    // rest in memory.
    for (const std::size_t first : {std::size_t{0}, std::size_t{12}}) {
        const std::string folder = "after-head-" + std::to_string(first);
        std::filesystem::create_directories(tmp / folder);
        const std::string body = mount_body(folder);
        const int later = connect_loopback(svc.port(), 20s);
        ASSERT_GE(later, 0);
        const std::string head = mounts_post_head(body.size()) + body.substr(0, first);
        ASSERT_EQ(::send(later, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        std::this_thread::sleep_for(50ms);
        const std::string rest = body.substr(first);
        ASSERT_EQ(::send(later, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
        const std::string reply = read_until_closed(later);
        ::close(later);
        EXPECT_EQ(reply_status(reply), 200) << first << ": " << reply.substr(0, 400);
    }

    const std::string challenge = R"({"actor":"a"})";
    const auto challenged = raw_http_request(
        svc.port(), "POST /api/rovoze/capability/challenges HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(challenge.size()) + "\r\n\r\n" + challenge);
    EXPECT_EQ(challenged.status, 422) << challenged.body;
    EXPECT_TRUE(challenged.body.starts_with("Failed to deserialize the JSON body")) << challenged.body;

    const std::string bundle = "PK\x03\x04" + std::string(10 * 1024 * kKiB, '\0');
    const auto installed = raw_http_request(
        svc.port(), "POST /api/zuzod/install?appId=big&category=3-general HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Connection: close\r\nContent-Length: " + std::to_string(bundle.size()) + "\r\n\r\n" + bundle);
    // Its bytes all came and were looked at: they are no archive.
    EXPECT_EQ(installed.status, 422) << installed.body;
    EXPECT_EQ(installed.body, R"({"error":"archive listing failed: unknown archive error","ok":false})");
    EXPECT_EQ(svc.get("/api/health").status, 200);
    slow_clients.close();
    EXPECT_EQ(svc.stop(), 0);
}

// Slow clients that hold what prompt ones need, the connections (each sends a body's first 100 bytes,
// then a byte every 2 s, and there are more of them than the connections' share) or the places of
// bodies that hold a file (each sends 5,000 bytes at once, too many to wait in memory, then trickles):
// health, a small mount and a capability challenge get their real answers at once; a 300 KiB mount and a
// 10 MB install, which need a place, get theirs at once where the tricklers hold none, and where they do,
// a 503 with a Retry-After while the tricklers are within their grace and their real answers once the
// tricklers are past it and below the floor. A slow client that had to give way was told why.
TEST(BodyShortage, ClientsBelowTheFloorGiveWayToPromptOnes) {
    if (auto why = limited_start_unavailable()) GTEST_SKIP() << *why;
    struct Case {
        std::string name;
        std::string limit;  // prlimit's --nofile
        int tricklers;
        std::size_t first;  // bytes of the body each sends at once
        std::size_t settled;  // the service's open sockets once they are in
    } cases[] = {
        {"they hold the connections", "256:256", 200, 100, 150},
        {"they hold the body places", "1024:1024", 130, 5000, 120},
    };
    const std::string bundle = zip_bundle({{"bundle.manifest.json", R"({"title":"Big"})"},
                                           {"workflow/main.json", "{}"},
                                           {"assets/noise.bin", noise(10 * 1024 * kKiB)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_empty_catalog(tmp);
        auto svc = ServiceProcess::start(tmp, {}, {"prlimit", "--nofile=" + c.limit});
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        Tricklers slow(svc.port(), c.tricklers, 2 * 1024 * kKiB, c.first, 2s);
        ASSERT_EQ(slow.connected(), static_cast<std::size_t>(c.tricklers));
        ASSERT_TRUE(fdn::test::eventually([&] { return svc.open_sockets() >= c.settled; }, 20s)) << svc.open_sockets();

        // Each answer is waited for far longer than it takes, and far less than the slow clients go on.
        constexpr auto kBound = 10s;
        const auto health = raw_http_request(
            svc.port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", kBound);
        EXPECT_EQ(health.status, 200) << health.error << health.body;

        const auto mount = [&](const std::string& folder, std::size_t pad) {
            std::filesystem::create_directories(tmp / folder);
            const std::string body = R"({"path":")" + (tmp / folder).string() + R"("})" + std::string(pad, ' ');
            return raw_http_request(svc.port(), mounts_post_head(body.size()) + body, kBound);
        };
        const auto small = mount("small", 0);
        EXPECT_EQ(small.status, 200) << small.error << small.body;
        if (c.first > kKiB) {
            const auto early = mount("early", 300 * kKiB);
            EXPECT_EQ(early.status, 503) << early.error << early.body;
            EXPECT_EQ(early.header("retry-after"), "2");
            // The grace of 15 s from the tricklers' first bytes, and a little more.
            std::this_thread::sleep_for(17s);
        }
        const auto large = mount("large", 300 * kKiB);
        EXPECT_EQ(large.status, 200) << large.error << large.body;

        const std::string challenge = R"({"actor":"a"})";
        const auto challenged = raw_http_request(
            svc.port(), "POST /api/rovoze/capability/challenges HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                        "application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(challenge.size()) + "\r\n\r\n" + challenge, kBound);
        EXPECT_EQ(challenged.status, 422) << challenged.error << challenged.body;

        const auto installed = raw_http_request(
            svc.port(), "POST /api/zuzod/install?appId=big&category=3-general HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Connection: close\r\nContent-Length: " + std::to_string(bundle.size()) + "\r\n\r\n" + bundle,
            kBound);
        EXPECT_EQ(installed.status, 200) << installed.error << installed.body;

        slow.stop();
        int told = 0;
        for (const auto& reply : slow.replies()) {
            EXPECT_EQ(reply_status(reply), 503) << reply.substr(0, 400);
            EXPECT_TRUE(reply_body(reply).starts_with("Failed to buffer the request body: ")) << reply.substr(0, 400);
            ++told;
        }
        EXPECT_GT(told, 0);
        EXPECT_EQ(svc.stop(), 0);
    }
}

// Under an open-file limit of 256 (32 places for bodies that hold a file), an install of 90 KB sent at a
// steady 5 KB/s, and 2 s later 40 installs of 400 KB at 50 KB/s: the slow one keeps its place, however
// slow next to them, and is installed; the newcomers past the places are refused at once with 503, the
// cause and a Retry-After, and the others are installed.
TEST(BodyShortage, AnInstallThatKeepsPaceKeepsItsPlaceBesideFasterOnes) {
    if (auto why = limited_start_unavailable()) GTEST_SKIP() << *why;
    TempDir tmp;
    write_empty_catalog(tmp);
    auto svc = ServiceProcess::start(tmp, {}, {"prlimit", "--nofile=256:256"});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    const auto install = [](const std::string& app, std::size_t size) {
        const std::string bundle = noise_bundle(size);
        return install_head(app, bundle.size()) + bundle;
    };
    SlowBodies slow(svc.port(), {install("steady", 90 * kKiB)}, 0, 500);
    std::thread slow_sender([&] { slow.run(); });
    std::this_thread::sleep_for(2s);
    std::vector<std::string> fast_requests;
    for (int i = 0; i < 40; ++i) fast_requests.push_back(install("fast-" + std::to_string(i), 400 * kKiB));
    SlowBodies fast(svc.port(), fast_requests, 0, 5000);
    fast.run();
    slow_sender.join();

    const std::string steady = slow.replies().front();
    EXPECT_EQ(reply_status(steady), 200) << steady.substr(0, 400);
    int installed = 0, refused = 0;
    for (const auto& reply : fast.replies()) {
        if (reply_status(reply) == 200) {
            ++installed;
            continue;
        }
        ++refused;
        EXPECT_EQ(reply_status(reply), 503) << reply.substr(0, 400);
        EXPECT_NE(reply.find("\r\nRetry-After: 2\r\n"), std::string::npos) << reply.substr(0, 400);
        EXPECT_EQ(reply_body(reply), "Failed to buffer the request body: the request bodies in progress hold the file "
                                     "descriptors set aside for them; try again later");
    }
    EXPECT_GT(installed, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(svc.get("/api/health").status, 200);
    EXPECT_EQ(svc.stop(), 0);
}

// Under an open-file limit of 256 (140 settled connections and 20 newcomers), clients that open another
// connection as soon as theirs is ended, more of them than there are places: each sends a mount's head
// and 100 bytes of its body, then a byte every 2 s; or each sends a head that never comes whole, a blank
// every 2 s, so that the settled places are held until the header bound and the installs come in as
// newcomers. Two installs whose bodies start 3 s and 10 s after their heads (clients that make what they
// send as they go) keep their places within their grace and are installed, and health is answered all
// the while.
TEST(BodyShortage, InstallsWhoseBodiesStartLateKeepTheirPlacesBesideReopeningTricklers) {
    if (auto why = limited_start_unavailable()) GTEST_SKIP() << *why;
    struct Case {
        std::string name;
        std::string opening;  // what each trickler sends at once
        int tricklers;
        std::chrono::seconds before;  // from the tricklers' coming to the installs'
    } cases[] = {
        // Past the first wave: the tricklers that came first are past their grace when the installs come.
        {"tricklers of bodies", mounts_post_head(2 * 1024 * kKiB) + std::string(100, ' '), 200, 5s},
        {"slow heads", "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ", 240, 1s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_empty_catalog(tmp);
        auto svc = ServiceProcess::start(tmp, {}, {"prlimit", "--nofile=256:256"});
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        Tricklers slow(svc.port(), c.tricklers, c.opening, 2s, true);
        ASSERT_TRUE(fdn::test::eventually([&] { return svc.open_sockets() >= 150; }, 20s)) << svc.open_sockets();
        std::this_thread::sleep_for(c.before);

        const auto late_install = [&](const std::string& app, std::chrono::seconds late) {
            const std::string bundle = noise_bundle(60 * kKiB);
            const int fd = connect_loopback(svc.port(), 20s);
            if (fd < 0) return std::string("no connection");
            const std::string head = install_head(app, bundle.size());
            (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
            pollfd reply{fd, POLLIN, 0};
            bool answered = ::poll(&reply, 1, static_cast<int>(std::chrono::milliseconds(late).count())) == 1;
            // 20 KB/s.
            for (std::size_t sent = 0; !answered && sent < bundle.size(); sent += 2 * kKiB) {
                const std::size_t n = std::min<std::size_t>(2 * kKiB, bundle.size() - sent);
                if (::send(fd, bundle.data() + sent, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
                answered = ::poll(&reply, 1, 100) == 1;
            }
            const std::string got = read_until_closed(fd);
            ::close(fd);
            return got;
        };
        std::atomic<bool> done{false};
        std::vector<std::string> health_failures;
        int health_checks = 0;
        std::chrono::steady_clock::duration longest{};
        std::thread health([&] {
            while (!done) {
                const auto asked = std::chrono::steady_clock::now();
                const auto reply = raw_http_request(
                    svc.port(), "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 10s);
                longest = std::max(longest, std::chrono::steady_clock::now() - asked);
                ++health_checks;
                if (reply.status != 200) health_failures.push_back(reply.error.empty() ? reply.body : reply.error);
                std::this_thread::sleep_for(250ms);
            }
        });
        std::string after_3s, after_10s;
        std::thread three([&] { after_3s = late_install("late-3", 3s); });
        after_10s = late_install("late-10", 10s);
        three.join();
        done = true;
        health.join();
        slow.stop();

        EXPECT_EQ(reply_status(after_3s), 200) << after_3s.substr(0, 400);
        EXPECT_EQ(reply_status(after_10s), 200) << after_10s.substr(0, 400);
        EXPECT_GT(slow.reopened(), 0u);
        RecordProperty("longest_health_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
        EXPECT_GT(health_checks, 3);
        EXPECT_TRUE(health_failures.empty()) << health_failures.size() << " of " << health_checks << ": "
                                             << (health_failures.empty() ? "" : health_failures.front());
        EXPECT_EQ(svc.stop(), 0);
    }
}

// With the disk under the spool folder full, a body past its first 64 KiB on a main route is refused
// with 503 and the system's word for it. The folder is a small file system of its own, mounted in a mount
// namespace that only the service sees.
TEST(BodyShortage, FullDiskIsTheServicesShortage) {
    TempDir tmp;
    const std::string spool = (tmp / "state/state/request-bodies").string();
    std::filesystem::create_directories(spool);
    const std::string private_mount = ::geteuid() == 0 ? "-m" : "-Urm";
    const std::string probe = "unshare " + private_mount + " --propagation private sh -c 'mount -t tmpfs none " +
                              spool + "' >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) GTEST_SKIP() << "no mount namespace with a tmpfs of its own here";
    auto svc = ServiceProcess::start(
        tmp, {{"LW_JOB_FORM", "marks"}},
        {"unshare", private_mount, "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=256k lw-spool \"$1\" && exec \"$2\"", "sh", spool});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();

    const auto reply = raw_http_request(svc.port(), mounts_post_head(1024 * kKiB) + std::string(1024 * kKiB, ' '));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body, "Failed to buffer the request body: cannot write the spooled request body: No space left on "
                          "device");
    // A body that fits is read whole as before.
    const auto small = raw_http_request(svc.port(), mounts_post_head(128 * kKiB) + std::string(128 * kKiB, ' '));
    EXPECT_EQ(small.status, 400);
    EXPECT_TRUE(small.body.starts_with(kReadWhole)) << small.body;
    EXPECT_EQ(svc.stop(), 0);
}
