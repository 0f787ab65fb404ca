#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/http_server.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"

using namespace fdn::http;
using namespace std::chrono_literals;

namespace {

// Answers the size of the body it read, or the server's refusal of it.
Task<Response> echo_body_size(Request& req) {
    auto body = co_await req.body();
    if (!body) co_return body_rejection(body.error());
    co_return Response::text(200, std::to_string(body->size()));
}

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
};

size_t collect(char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
}

// One request through libcurl; pass the same handle to reuse its connection.
Reply fetch(CURL* h, const std::string& method, const std::string& url, const std::string* body = nullptr) {
    Reply r;
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    r.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
}

struct Curl {
    CURL* h = curl_easy_init();
    ~Curl() { curl_easy_cleanup(h); }
};

class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto router = std::make_shared<Router>();
        router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
        router->post("/echo", echo_body_size);
        router->post("/ignore", [](Request&) -> Task<Response> { co_return Response::text(200, "ignored"); });
        router->get("/slow", [this](Request&) -> Task<Response> {
            slow_started.set_value();
            // A request still in progress when the shutdown comes: a slow handler is what it is.
            co_await run_blocking([] { std::this_thread::sleep_for(400ms); });
            co_return Response::text(200, "slow done");
        });
        router->get("/thread", [](Request&) -> Task<Response> {
            auto io = std::this_thread::get_id();
            auto pool = co_await run_blocking([] { return std::this_thread::get_id(); });
            co_return Response::text(200, io == pool ? "same" : "other");
        });
        auto server = Server::bind(runtime, router, ServerOptions{});
        ASSERT_TRUE(server) << server.error().text;
        this->server = std::move(*server);
        this->server->start();
        base = "http://127.0.0.1:" + std::to_string(this->server->port());
    }
    void TearDown() override {
        if (server) server->shutdown(2s);
    }

    Runtime runtime{2};
    std::unique_ptr<Server> server;
    std::string base;
    std::promise<void> slow_started;
};

}  // namespace

TEST_F(ServerTest, ServesKeepAliveRequestsOnOneConnection) {
    Curl c;
    for (int i = 0; i < 3; ++i) {
        auto r = fetch(c.h, "GET", base + "/hello");
        ASSERT_EQ(r.code, CURLE_OK);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hi");
    }
    long connects = -1;
    curl_easy_getinfo(c.h, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(connects, 0);  // the last request reused the connection
    EXPECT_EQ(fetch(c.h, "GET", base + "/nothing").status, 404);
    EXPECT_EQ(fetch(c.h, "HEAD", base + "/hello").status, 200);
}

TEST_F(ServerTest, BodiesWithinAndBeyondTheLimit) {
    Curl c;
    std::string ok(kDefaultBodyLimit, 'x');  // large enough for curl to ask "Expect: 100-continue"
    auto r = fetch(c.h, "POST", base + "/echo", &ok);
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::to_string(kDefaultBodyLimit));

    std::string big(3 * 1024 * 1024, 'x');
    r = fetch(c.h, "POST", base + "/echo", &big);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");

    // A handler that does not read a body still gets its reply to the client.
    r = fetch(c.h, "POST", base + "/ignore", &big);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    std::string small = "abc";
    r = fetch(c.h, "POST", base + "/ignore", &small);
    EXPECT_EQ(r.body, "ignored");
    EXPECT_EQ(fetch(c.h, "GET", base + "/hello").body, "hi");
}

TEST_F(ServerTest, BlockingWorkRunsOffTheIoThreads) {
    Curl c;
    EXPECT_EQ(fetch(c.h, "GET", base + "/thread").body, "other");
}

TEST_F(ServerTest, ShutdownLetsARequestInProgressFinishAndRefusesNewOnes) {
    auto slow = std::async(std::launch::async, [&] {
        Curl c;
        return fetch(c.h, "GET", base + "/slow");
    });
    // An idle keep-alive connection must not hold the shutdown up.
    Curl idle;
    ASSERT_EQ(fetch(idle.h, "GET", base + "/hello").status, 200);
    slow_started.get_future().wait();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(server->shutdown(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    auto r = slow.get();
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.body, "slow done");
    EXPECT_EQ(server->open_connections(), 0u);
    Curl late;
    EXPECT_NE(fetch(late.h, "GET", base + "/hello").code, CURLE_OK);
}

// Past its bound the shutdown first waits for a request whose handler holds it until answered,
// however long that handler takes, and writes its reply; only then does it close the connections of
// the others, whose handlers' holds asked for afterwards are refused.
TEST(ServerShutdown, PastItsBoundItAnswersARequestHeldUntilAnsweredBeforeItClosesAny) {
    Runtime runtime(2);
    std::promise<void> release_held, release_other;
    std::shared_future<void> held_released = release_held.get_future().share();
    std::shared_future<void> other_released = release_other.get_future().share();
    std::atomic<int> started{0};
    std::promise<bool> late_hold;
    auto router = std::make_shared<Router>();
    router->get("/held", [&](Request& req) -> Task<Response> {
        const bool held = req.hold_until_answered();
        ++started;
        co_await run_blocking([&] { held_released.wait(); });
        co_return Response::text(200, held ? "held and answered" : "not held");
    });
    router->get("/other", [&](Request& req) -> Task<Response> {
        ++started;
        co_await run_blocking([&] { other_released.wait(); });
        late_hold.set_value(req.hold_until_answered());
        co_return Response::text(200, "other");
    });
    auto bound = Server::bind(runtime, router, ServerOptions{});
    ASSERT_TRUE(bound) << bound.error().text;
    auto server = std::move(*bound);
    server->start();
    const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
    auto fetch_async = [&](std::string path) {
        return std::async(std::launch::async, [&base, path] {
            Curl c;
            return fetch(c.h, "GET", base + path);
        });
    };
    auto held = fetch_async("/held");
    auto other = fetch_async("/other");
    ASSERT_TRUE(fdn::test::eventually([&] { return started == 2; }));

    auto shutdown = std::async(std::launch::async, [&] { return server->shutdown(200ms); });
    // Well past the bound, nothing is closed while the held one is still at work.
    EXPECT_EQ(shutdown.wait_for(500ms), std::future_status::timeout);
    EXPECT_EQ(other.wait_for(0s), std::future_status::timeout);
    release_held.set_value();
    const Reply answered = held.get();
    EXPECT_EQ(answered.code, CURLE_OK) << curl_easy_strerror(answered.code);
    EXPECT_EQ(answered.body, "held and answered");
    const Reply cut = other.get();
    EXPECT_NE(cut.code, CURLE_OK) << cut.status << " " << cut.body;
    release_other.set_value();
    EXPECT_FALSE(late_hold.get_future().get());
    EXPECT_FALSE(shutdown.get());
    EXPECT_EQ(server->open_connections(), 0u);
}

TEST(Server, BindReportsAPortInUse) {
    Runtime rt(1);
    auto router = std::make_shared<Router>();
    auto first = Server::bind(rt, router, ServerOptions{});
    ASSERT_TRUE(first);
    auto second = Server::bind(rt, router, ServerOptions{.port = (*first)->port()});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text, "Address already in use");
    (*first)->shutdown(1s);
}

// ---- Bounds on connections that do not go on --------------------------------------------------------

namespace {

// A plain loopback client socket whose reads give up after `limit`; -1 when it cannot connect.
int connect_raw(std::uint16_t port, std::chrono::milliseconds limit = 10s) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct Received {
    std::string bytes;
    bool closed = false;  // the server closed the connection (false: the read limit passed first)
};

Received read_until_closed(int fd) {
    Received r;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            r.bytes.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        r.closed = n == 0 || errno == ECONNRESET;
        return r;
    }
}

// Sends `bytes` on `fd` while reading what comes back until the server closes, then closes `fd`: a
// server may answer and close before it has read all of a request.
Received send_and_read(int fd, const std::string& bytes) {
    std::thread send([fd, &bytes] { (void)send_all(fd, bytes); });
    Received r = read_until_closed(fd);
    ::shutdown(fd, SHUT_RDWR);
    send.join();
    ::close(fd);
    return r;
}

// Reads one whole reply that carries a Content-Length; empty when none came.
std::string read_one_reply(int fd) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
        auto end = bytes.find("\r\n\r\n");
        if (end != std::string::npos) {
            auto at = bytes.find("Content-Length: ");
            std::size_t length = at == std::string::npos ? 0 : std::stoul(bytes.substr(at + 16));
            if (bytes.size() >= end + 4 + length) return bytes;
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return {};
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

// Each bound closes the connections it is for, with the other two bounds too long to matter: one
// that sends nothing, too slow a header, no next request, half a next header, a body that stops. A
// body that keeps coming, however slowly, is read to its end.
TEST(ServerBounds, ClosesConnectionsThatOutstayABound) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    router->post("/echo", echo_body_size);
    enum class Bound { header, idle, stall };
    const std::string get = "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
    struct Case {
        std::string name;
        Bound shortened;  // 500 ms; the others a minute
        std::vector<std::string> pieces;  // sent with `gap` before each but the first
        std::chrono::milliseconds gap;
        std::string reply_body;  // empty: no reply at all
    } cases[] = {
        {"sends nothing", Bound::header, {}, 0ms, ""},
        {"half a header", Bound::header, {"GET /hello HTTP/1.1\r\nHost: a\r\n"}, 0ms, ""},
        {"header trickled past its bound", Bound::header,
         {"GET /hello HTTP/1.1\r\n", "Host: a\r\n", "X-1: 1\r\n", "X-2: 2\r\n", "X-3: 3\r\n", "X-4: 4\r\n", "\r\n"},
         150ms, ""},
        {"idle after a reply", Bound::idle, {get}, 0ms, "hi"},
        {"next header left half", Bound::header, {get, "GET /hello HTTP/1.1\r\n"}, 100ms, "hi"},
        {"stalled body", Bound::stall, {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"}, 0ms, ""},
        {"slow body that keeps coming", Bound::stall,
         {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\nConnection: close\r\n\r\n", "ab", "cd", "ef", "gh"},
         200ms, "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options;
        options.header_timeout = c.shortened == Bound::header ? 500ms : 60s;
        options.idle_timeout = c.shortened == Bound::idle ? 500ms : 60s;
        options.stall_timeout = c.shortened == Bound::stall ? 500ms : 60s;
        auto server = Server::bind(runtime, router, options);
        ASSERT_TRUE(server) << server.error().text;
        (*server)->start();
        int fd = connect_raw((*server)->port());
        ASSERT_GE(fd, 0);
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(c.gap);
            if (!send_all(fd, c.pieces[i])) break;  // already closed
        }
        Received r = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(r.closed) << r.bytes;
        if (c.reply_body.empty()) {
            EXPECT_EQ(r.bytes, "");
        } else {
            EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << r.bytes;
            EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n" + c.reply_body)) << r.bytes;
        }
        (*server)->shutdown(2s);
    }
}

namespace {

constexpr rlim_t kChildFileLimit = 128;

// The child side: a server under a file limit (kChildFileLimit unless told) whose header and idle
// bounds are too long to matter, serving until `stop_fd` reads end of file. Sends its port on `port_fd`.
int serve_under_file_limit(std::size_t max_connections, int port_fd, int stop_fd,
                           rlim_t file_limit = kChildFileLimit) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(limit.rlim_max, file_limit);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    std::uint16_t port = 0;
    {
        Runtime runtime{2};
        auto router = std::make_shared<Router>();
        router->get("/api/health", [](Request&) -> Task<Response> { co_return Response::text(200, "ok"); });
        ServerOptions options;
        options.header_timeout = std::chrono::minutes(10);
        options.idle_timeout = std::chrono::minutes(10);
        options.max_connections = max_connections;
        auto server = Server::bind(runtime, router, options);
        if (server) {
            (*server)->start();
            port = (*server)->port();
        }
        if (::write(port_fd, &port, sizeof port) != sizeof port || !server) return 3;
        char byte;
        while (::read(stop_fd, &byte, 1) > 0) {
        }
        (*server)->shutdown(2s);
    }
    return 0;
}

// serve_under_file_limit in a forked child: its pid (negative when the fork failed), the port it
// listens on (0 when it said none within 20 s) and the pipe end whose closing stops it.
struct ChildServer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    int stop_fd = -1;
};

ChildServer fork_server_under_file_limit(std::size_t max_connections, rlim_t file_limit = kChildFileLimit) {
    ChildServer child;
    int port_pipe[2], stop_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) return child;
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
        ::close(port_pipe[0]);
        ::close(port_pipe[1]);
        return child;
    }
    child.pid = ::fork();
    if (child.pid == 0) {
        ::close(port_pipe[0]);
        ::close(stop_pipe[1]);
        ::_exit(serve_under_file_limit(max_connections, port_pipe[1], stop_pipe[0], file_limit));
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    if (child.pid > 0) {
        pollfd ready{port_pipe[0], POLLIN, 0};
        if (::poll(&ready, 1, 20000) == 1) (void)::read(port_pipe[0], &child.port, sizeof child.port);
        child.stop_fd = stop_pipe[1];
    } else {
        ::close(stop_pipe[1]);
    }
    ::close(port_pipe[0]);
    return child;
}

}  // namespace

// Idle connections beyond what the file limit allows (more than the process can hold) must not keep
// a new client out: the server closes the oldest idle ones, whether it reaches its connection
// ceiling first or runs out of descriptors while accepting. The server runs in a child process so
// its lowered limit touches nothing else.
TEST(ServerBounds, AnswersWhileIdleConnectionsHoldTheFileLimit) {
    struct Case {
        std::string name;
        std::size_t max_connections;
    } cases[] = {
        {"connection ceiling below the file limit", 0},
        {"descriptors run out while accepting", 1'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildServer child = fork_server_under_file_limit(c.max_connections);
        ASSERT_GT(child.pid, 0);
        const pid_t pid = child.pid;
        const std::uint16_t port = child.port;

        std::vector<int> idle;
        if (port != 0) {
            // 50 kept alive after a reply, then 100 that never send anything.
            for (int i = 0; i < 150; ++i) {
                int fd = connect_raw(port);
                ASSERT_GE(fd, 0) << i;
                idle.push_back(fd);
                if (i < 50) {
                    ASSERT_TRUE(send_all(fd, "GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n"));
                    ASSERT_TRUE(read_one_reply(fd).starts_with("HTTP/1.1 200 OK")) << i;
                }
            }
            int fd = connect_raw(port, 20s);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(send_all(fd, "GET /api/health HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
            Received health = read_until_closed(fd);
            ::close(fd);
            EXPECT_TRUE(health.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << health.bytes;
            EXPECT_TRUE(health.bytes.ends_with("\r\n\r\nok")) << health.bytes;
        }
        for (int fd : idle) ::close(fd);
        ::close(child.stop_fd);
        int status = -1;
        fdn::test::eventually([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, 10s);
        if (!WIFEXITED(status)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        EXPECT_NE(port, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

namespace {

// A client on a thread of its own that sends `head`, waits `delay`, then sends the `length` bytes of
// its body in pieces of `piece` every `interval`, stopping as soon as a reply begins; then it reads
// the reply until the server closes.
class PacedUpload {
public:
    PacedUpload(std::uint16_t port, std::string head, std::size_t length, std::size_t piece,
                std::chrono::milliseconds interval, std::chrono::milliseconds delay = 0ms)
        : thread_([this, port, head = std::move(head), length, piece, interval, delay] {
              const int fd = connect_raw(port, 30s);
              if (fd < 0) return;
              if (send_all(fd, head)) {
                  pollfd reply{fd, POLLIN, 0};
                  bool answered = ::poll(&reply, 1, static_cast<int>(delay.count())) == 1;
                  for (std::size_t sent = 0; !answered && sent < length; sent += piece) {
                      if (!send_all(fd, std::string(std::min(piece, length - sent), 'u'))) break;
                      answered = ::poll(&reply, 1, static_cast<int>(interval.count())) == 1;
                  }
              }
              reply_ = read_until_closed(fd).bytes;
              ::close(fd);
          }) {}
    ~PacedUpload() {
        if (thread_.joinable()) thread_.join();
    }
    const std::string& reply() {
        if (thread_.joinable()) thread_.join();
        return reply_;
    }

private:
    std::string reply_;
    std::thread thread_;
};

std::string echo_head(std::size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// A server on `runtime` with /hello and /echo under `options`.
std::unique_ptr<Server> bounded_server(Runtime& runtime, ServerOptions options) {
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    router->post("/echo", echo_body_size);
    auto server = Server::bind(runtime, router, std::move(options));
    if (!server) return nullptr;
    (*server)->start();
    return std::move(*server);
}

bool says_hi(std::uint16_t port) {
    const int fd = connect_raw(port, 20s);
    if (fd < 0 || !send_all(fd, "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    const Received hello = read_until_closed(fd);
    ::close(fd);
    return hello.bytes.starts_with("HTTP/1.1 200 OK\r\n") && hello.bytes.ends_with("\r\n\r\nhi");
}

}  // namespace

// Slow clients that hold what prompt ones need, the connections (heads whose bodies stall after 10
// bytes) or the places of bodies that hold a file (5,000 bytes each, then nothing): once past their
// grace they are below the floor and give way with 503 and the cause, while a newer prompt request and
// an upload that keeps a steady pace are answered in full.
TEST(ServerBounds, ClientsBelowTheFloorGiveWayToPromptClients) {
    struct Case {
        std::string name;
        ServerOptions options;
        std::size_t first;  // bytes of each slow body sent with its head
        int slow;
    } cases[] = {
        {"connections", ServerOptions{.stall_timeout = 60s, .pace_grace = 1s, .max_connections = 8}, 10, 10},
        {"body places", ServerOptions{.stall_timeout = 60s, .pace_grace = 1s, .max_bodies = 4}, 5000, 6},
    };
    Runtime runtime{2};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = bounded_server(runtime, c.options);
        ASSERT_TRUE(server);
        const std::uint16_t port = server->port();
        std::vector<int> slow;
        for (int i = 0; i < c.slow; ++i) {
            const int fd = connect_raw(port, 30s);
            ASSERT_GE(fd, 0);
            slow.push_back(fd);
            ASSERT_TRUE(send_all(fd, echo_head(1024 * 1024) + std::string(c.first, 'x')));
        }
        // Well past their grace.
        std::this_thread::sleep_for(3s);

        // 40 KiB in pieces of 1 KiB every 50 ms.
        PacedUpload steady(port, echo_head(40 * 1024), 40 * 1024, 1024, 50ms);
        EXPECT_TRUE(says_hi(port));
        const std::string large = echo_head(300 * 1024) + std::string(300 * 1024, 'p');
        const Received echoed = send_and_read(connect_raw(port, 20s), large);
        EXPECT_TRUE(echoed.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << echoed.bytes.substr(0, 400);
        EXPECT_TRUE(echoed.bytes.ends_with("\r\n\r\n307200")) << echoed.bytes.substr(0, 400);
        EXPECT_TRUE(steady.reply().ends_with("\r\n\r\n40960")) << steady.reply().substr(0, 400);

        // Those past the places when they came were refused at once; those that came below the floor
        // say so.
        int below_floor = 0;
        for (const int slow_fd : slow) {
            // A reply that came is there at once; the others still wait for their bodies.
            pollfd ready{slow_fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) == 1) {
                const Received r = read_until_closed(slow_fd);
                if (!r.bytes.empty()) {
                    EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << r.bytes;
                    EXPECT_NE(r.bytes.find("\r\nRetry-After: 2\r\n"), std::string::npos) << r.bytes;
                    EXPECT_NE(r.bytes.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << r.bytes;
                    if (r.bytes.ends_with("came at less than 500 bytes a second; try again later")) ++below_floor;
                }
            }
            ::close(slow_fd);
        }
        EXPECT_GT(below_floor, 0);
        server->shutdown(2s);
    }
}

// An upload that keeps a steady 5 KB/s holds a body place past its grace while faster uploads arrive
// for more places than are left: it is read to its end, and the newcomers beyond the places are refused
// with 503 and a Retry-After at once rather than cut it.
TEST(ServerBounds, AnUploadAboveTheFloorKeepsItsPlaceBesideFasterNewcomers) {
    Runtime runtime{2};
    auto server = bounded_server(runtime, ServerOptions{.stall_timeout = 60s, .pace_grace = 1s, .max_bodies = 4});
    ASSERT_TRUE(server);
    const std::uint16_t port = server->port();
    constexpr std::size_t kSlow = 24 * 1024, kFast = 100 * 1024;
    PacedUpload slow(port, echo_head(kSlow), kSlow, 1024, 200ms);
    std::this_thread::sleep_for(2s);
    std::vector<std::unique_ptr<PacedUpload>> fast;
    for (int i = 0; i < 8; ++i)
        fast.push_back(std::make_unique<PacedUpload>(port, echo_head(kFast), kFast, 10 * 1024, 200ms));
    int read = 0, refused = 0;
    for (auto& f : fast) {
        const std::string& reply = f->reply();
        if (reply.starts_with("HTTP/1.1 200 OK\r\n")) {
            ++read;
            EXPECT_TRUE(reply.ends_with("\r\n\r\n102400")) << reply;
        } else {
            ++refused;
            EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
            EXPECT_NE(reply.find("\r\nRetry-After: 2\r\n"), std::string::npos) << reply;
            EXPECT_TRUE(reply.ends_with("\r\n\r\nFailed to buffer the request body: the request bodies in progress hold "
                                        "the file descriptors set aside for them; try again later"))
                << reply;
        }
    }
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(slow.reply().starts_with("HTTP/1.1 200 OK\r\n")) << slow.reply();
    EXPECT_TRUE(slow.reply().ends_with("\r\n\r\n24576")) << slow.reply();
    server->shutdown(2s);
}

// A body that starts two seconds after its head (a client that makes what it sends as it goes) keeps its
// connection within its grace while silent clients that reopen as soon as they are dropped hold the
// rest; prompt requests are answered meanwhile.
TEST(ServerBounds, ABodyThatStartsLateKeepsItsPlaceWithinItsGrace) {
    Runtime runtime{2};
    auto server =
        bounded_server(runtime, ServerOptions{.stall_timeout = 60s, .pace_grace = 3s, .max_connections = 8});
    ASSERT_TRUE(server);
    const std::uint16_t port = server->port();
    constexpr std::size_t kLate = 8 * 1024;
    PacedUpload late(port, echo_head(kLate), kLate, 1024, 200ms, 2s);
    // Wait until its head is in, so that it is a settled connection before the others come.
    ASSERT_TRUE(fdn::test::eventually([&] { return server->open_connections() == 1; }, 10s));
    std::this_thread::sleep_for(200ms);
    std::atomic<bool> done{false};
    std::vector<std::thread> reopening;
    for (int i = 0; i < 9; ++i)
        reopening.emplace_back([&] {
            while (!done) {
                const int fd = connect_raw(port, 1s);
                if (fd < 0) continue;
                (void)send_all(fd, echo_head(1024 * 1024) + "0123456789");
                while (!done) {
                    pollfd gone{fd, POLLIN, 0};
                    if (::poll(&gone, 1, 50) == 1) break;
                }
                ::close(fd);
            }
        });
    int answered = 0;
    for (int i = 0; i < 3; ++i) answered += says_hi(port) ? 1 : 0;
    const std::string& reply = late.reply();
    done = true;
    for (auto& t : reopening) t.join();
    EXPECT_EQ(answered, 3);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n8192")) << reply;
    server->shutdown(2s);
}

// With every settled place held by headers that never come whole (within their grace), two newcomers
// whose heads came whole wait for their bodies: the first keeps its grace (the newcomers that do are
// half of the newcomers' places at most, here one), the second gives way with 503 after the newcomer
// grace when a prompt client waits, and the prompt client is answered well within the others' grace;
// the first's body, sent then, is read whole.
TEST(ServerBounds, ANewcomerWhoseHeadCameWholeKeepsItsGraceWithinItsShare) {
    Runtime runtime{2};
    // 16 connections: 14 settled, 2 newcomers, of which one keeps its grace.
    auto server = bounded_server(runtime, ServerOptions{.header_timeout = 60s, .stall_timeout = 60s,
                                                        .pace_grace = 30s, .max_connections = 16});
    ASSERT_TRUE(server);
    const std::uint16_t port = server->port();
    std::vector<int> fds;
    const auto open_with = [&](const std::string& text, std::size_t open) {
        const int fd = connect_raw(port, 10s);
        fds.push_back(fd);
        return fd >= 0 && send_all(fd, text) &&
               fdn::test::eventually([&] { return server->open_connections() == open; }, 10s);
    };
    for (std::size_t i = 1; i <= 14; ++i) ASSERT_TRUE(open_with("GET /hello HTTP/1.1\r\nHost: a\r\nX-Slow: ", i));
    ASSERT_TRUE(open_with(echo_head(1024), 15));
    const int kept = fds.back();
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(open_with(echo_head(1024), 16));
    const int cut = fds.back();

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(says_hi(port));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
    const Received refused = read_until_closed(cut);
    EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
    EXPECT_TRUE(refused.bytes.ends_with("the file descriptors set aside for connections are all taken, and this body "
                                        "came at less than 500 bytes a second; try again later"))
        << refused.bytes;
    pollfd waiting{kept, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0);
    ASSERT_TRUE(send_all(kept, std::string(1024, 'k')));
    const Received echoed = read_until_closed(kept);
    EXPECT_TRUE(echoed.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << echoed.bytes;
    EXPECT_TRUE(echoed.bytes.ends_with("\r\n\r\n1024")) << echoed.bytes;
    for (const int fd : fds)
        if (fd >= 0) ::close(fd);
    server->shutdown(2s);
}

// A client that sends 20,000 requests ahead and reads none of the replies has only some of them
// answered while it does not read (its queue does not keep the server at work), and all of them once it
// reads; another client is answered meanwhile.
TEST(ServerBounds, RequestsSentAheadAreAnsweredAsTheirRepliesAreTaken) {
    constexpr int kAhead = 20000;
    Runtime runtime{2};
    auto server = bounded_server(runtime, ServerOptions{});
    ASSERT_TRUE(server);
    const std::uint16_t port = server->port();
    const int fd = connect_raw(port, 20s);
    ASSERT_GE(fd, 0);
    std::string ahead;
    for (int i = 0; i < kAhead; ++i) ahead += "GET /hello HTTP/1.1\r\nHost: a\r\n\r\n";
    std::thread sender([&] { (void)send_all(fd, ahead); });
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } joined{sender};
    EXPECT_TRUE(says_hi(port));
    std::this_thread::sleep_for(1s);
    const auto count_replies = [](const std::string& bytes) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = bytes.find("\r\n\r\nhi", at)) != std::string::npos; at += 6) ++n;
        return n;
    };
    // What the server answered while nothing was read is what waits in the sockets' buffers.
    std::string replies;
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) replies.append(chunk, static_cast<std::size_t>(n));
    EXPECT_LT(count_replies(replies), static_cast<std::size_t>(kAhead));
    EXPECT_TRUE(says_hi(port));
    while (count_replies(replies) < static_cast<std::size_t>(kAhead)) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        replies.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(count_replies(replies), static_cast<std::size_t>(kAhead));
    sender.join();
    ::close(fd);
    server->shutdown(2s);
}

// ---- Memory that connections leave behind ------------------------------------------------------------

namespace {

// A figure of /proc/<pid>/status in kB; -1 when it cannot be read.
[[maybe_unused]] long status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Waits until the process holds at most `count` descriptors.
[[maybe_unused]] void wait_descriptors(pid_t pid, std::size_t count) {
    fdn::test::eventually([&] { return fdn::test::open_descriptors(pid) <= count; });
}

}  // namespace

// Many connections that each carried a request, closed while a few stay open among them (as slow
// clients come and go beside kept-alive ones), must give their memory back to the system: the
// server in a child process, measured from outside through /proc.
TEST(ServerBounds, MemoryOfClosedConnectionsGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
#else
    constexpr int kConnections = 1500;
    constexpr int kKeptEvery = 50;
    // Above what the connections need by enough that the server's connection ceiling (three quarters
    // of the limit) closes none of them.
    constexpr rlim_t kFiles = 2 * kConnections + 200;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < kFiles) GTEST_SKIP() << "the open-file limit is below " << kFiles;
    const rlimit before_limit = limit;
    limit.rlim_cur = std::max(limit.rlim_cur, kFiles);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const ChildServer child = fork_server_under_file_limit(0, kFiles);
    ASSERT_GT(child.pid, 0);
    const pid_t pid = child.pid;
    const std::uint16_t port = child.port;
    ASSERT_NE(port, 0);

    // A request with a header of a few KiB, as browsers send with their cookies.
    const std::string request =
        "GET /api/health HTTP/1.1\r\nHost: a\r\nX-Padding: " + std::string(12 * 1024, 'p') + "\r\n\r\n";
    auto exchange = [&](int fd) { return send_all(fd, request) && read_one_reply(fd).starts_with("HTTP/1.1 200 OK"); };
    // A few connections first, so that every event loop has made what it keeps.
    std::vector<int> warm;
    for (int i = 0; i < 4; ++i) {
        warm.push_back(connect_raw(port));
        ASSERT_GE(warm.back(), 0);
        ASSERT_TRUE(exchange(warm.back()));
    }
    const std::size_t idle_fds = fdn::test::open_descriptors(pid) - warm.size();
    for (int fd : warm) ::close(fd);
    wait_descriptors(pid, idle_fds);
    ASSERT_LE(fdn::test::open_descriptors(pid), idle_fds);
    const long idle = status_kib(pid, "RssAnon");

    std::vector<int> open;
    for (int i = 0; i < kConnections; ++i) {
        int fd = connect_raw(port);
        ASSERT_GE(fd, 0) << i;
        open.push_back(fd);
        ASSERT_TRUE(exchange(fd)) << i;
    }
    const long peak = status_kib(pid, "RssAnon");
    std::vector<int> kept;
    for (std::size_t i = 0; i < open.size(); ++i) {
        if (i % kKeptEvery == 0)
            kept.push_back(open[i]);
        else
            ::close(open[i]);
    }
    wait_descriptors(pid, idle_fds + kept.size());
    // The last one unregistered may still be freeing its memory.
    long after = -1;
    fdn::test::eventually([&] {
        after = status_kib(pid, "RssAnon");
        return after - idle < (peak - idle) / 2;
    });
    EXPECT_EQ(fdn::test::open_descriptors(pid), idle_fds + kept.size());
    // The kept connections still answer.
    for (int fd : kept) EXPECT_TRUE(exchange(fd));
    for (int fd : kept) ::close(fd);

    ::close(child.stop_fd);
    int status = -1;
    ::waitpid(pid, &status, 0);
    ::setrlimit(RLIMIT_NOFILE, &before_limit);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_GT(peak - idle, 10 * 1024) << "the connections took less memory than this test needs to tell";
    EXPECT_LT(after - idle, (peak - idle) / 2) << "idle " << idle << " kB, peak " << peak << " kB, after " << after
                                               << " kB";
#endif
}

// ---- Memory that request bodies hold across connections ------------------------------------------------

namespace {

// Counts what it is handed and the largest piece.
class CountingSink final : public BodySink {
public:
    std::size_t total = 0;
    std::size_t largest = 0;
    Task<fdn::Result<>> write(std::string_view piece) override {
        total += piece.size();
        largest = std::max(largest, piece.size());
        co_return fdn::Result<>{};
    }
};

std::string post_head(const std::string& target, const std::string& framing) {
    return "POST " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + framing + "\r\n\r\n";
}

std::string chunked(std::size_t size) {
    std::string body;
    for (std::size_t sent = 0; sent < size;) {
        std::size_t n = std::min<std::size_t>(64 * 1024, size - sent);
        char line[32];
        std::snprintf(line, sizeof line, "%zx\r\n", n);
        body += line + std::string(n, 'b') + "\r\n";
        sent += n;
    }
    return body + "0\r\n\r\n";
}

}  // namespace

namespace {

// Whether the server end of the loopback connection `client` has read all that was sent on it: none
// of it waits in the client's send queue or in the server socket's receive queue.
bool server_read_everything(int client) {
    int unsent = -1;
    if (::ioctl(client, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", ntohs(local.sin_port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, own, remote, state, queues;
        fields >> slot >> own >> remote >> state >> queues;
        // The server's end: its peer is the client's port.
        if (!remote.ends_with(wanted)) continue;
        return queues.substr(queues.find(':') + 1) == "00000000";
    }
    return false;
}

}  // namespace

// With 512 KiB of body memory: four bodies of 120 KiB that have all come and that their handlers still
// hold fill all but 32 KiB of it, so a fifth body, and a streamed one, wait and are refused with 503
// when no room comes, while requests without a body are answered. Afterwards bodies of any pace get
// room; a body longer than the whole memory is refused once it has come, and a streamed body holds one
// piece at a time, whatever its size.
TEST(ServerBodyMemory, BodiesShareABoundedRoom) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> holding{0};
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    router->post("/echo", echo_body_size, {.body_limit = 4 * 1024 * 1024});
    // By reference: g++ 12 destroys a temporary that a co_await expression names twice, so the
    // blocking call's function holds nothing with a destructor. `released` outlives the server.
    router->post("/hold", [&released, &holding](Request& req) -> Task<Response> {
        auto body = co_await req.body();
        if (!body) co_return body_rejection(body.error());
        ++holding;
        co_await run_blocking([&released] { released.wait(); });
        co_return Response::text(200, std::to_string(body->size()));
    });
    router->post("/stream", [](Request& req) -> Task<Response> {
        CountingSink sink;
        auto streamed = co_await req.stream_body(sink);
        if (!streamed) co_return body_rejection(streamed.error());
        co_return Response::text(200, std::to_string(*streamed) + " " + std::to_string(sink.total) + " " +
                                          std::to_string(sink.largest <= 256 * 1024));
    }, {.body_limit = 8 * 1024 * 1024});
    auto server = Server::bind(runtime, router,
                               ServerOptions{.stall_timeout = 60s, .body_memory_limit = 512 * 1024, .body_wait = 500ms});
    ASSERT_TRUE(server);
    // The holding handlers end before the server does, however the test ends.
    struct Release {
        std::promise<void>& promise;
        bool done = false;
        void now() {
            if (!std::exchange(done, true)) promise.set_value();
        }
        ~Release() { now(); }
    } release_holders{release};
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    const std::string busy = "HTTP/1.1 503 Service Unavailable";
    const std::string busy_text =
        "Failed to buffer the request body: the bodies of requests in progress fill the memory set aside for them; "
        "try again later";

    std::vector<int> holders;
    for (int i = 0; i < 4; ++i) {
        holders.push_back(connect_raw(port, 20s));
        ASSERT_GE(holders.back(), 0);
        ASSERT_TRUE(send_all(holders.back(), post_head("/hold", "Content-Length: 122880") + std::string(122880, 'a')));
    }
    ASSERT_TRUE(fdn::test::eventually([&] { return holding == 4; }));

    struct Case {
        std::string name;
        std::string request;
        std::string reply_start;
        std::string reply_end;
    } while_held[] = {
        {"a fifth body of known length", post_head("/echo", "Content-Length: 102400") + std::string(102400, 'c'),
         busy, busy_text},
        {"a body of unknown length", post_head("/echo", "Transfer-Encoding: chunked") + chunked(102400), busy, busy_text},
        {"no body", "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "hi"},
        {"a streamed body", post_head("/stream", "Transfer-Encoding: chunked") + chunked(3 * 1024 * 1024 + 5),
         "HTTP/1.1 503", ""},
    };
    for (const auto& c : while_held) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw(port, 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, std::string_view(c.request).substr(0, 64 * 1024)));
        Received r = send_and_read(fd, c.request.substr(std::min(c.request.size(), std::size_t{64 * 1024})));
        EXPECT_TRUE(r.bytes.starts_with(c.reply_start)) << r.bytes.substr(0, 200);
        EXPECT_TRUE(r.bytes.ends_with(c.reply_end)) << r.bytes.substr(0, 200);
    }

    release_holders.now();
    for (int fd : holders) {
        Received held = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(held.bytes.ends_with("\r\n\r\n122880")) << held.bytes.substr(0, 300);
    }

    struct After {
        std::string name;
        std::string request;
        std::string reply_end;
    } after[] = {
        {"known length", post_head("/echo", "Content-Length: 409600") + std::string(409600, 'd'), "\r\n\r\n409600"},
        {"unknown length within the memory", post_head("/echo", "Transfer-Encoding: chunked") + chunked(500000),
         "\r\n\r\n500000"},
        {"unknown length past the memory", post_head("/echo", "Transfer-Encoding: chunked") + chunked(600000), busy_text},
        {"streamed, much larger than the memory", post_head("/stream", "Transfer-Encoding: chunked") + chunked(3145733),
         "\r\n\r\n3145733 3145733 1"},
    };
    for (const auto& c : after) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw(port, 20s);
        ASSERT_GE(fd, 0);
        Received r = send_and_read(fd, c.request);
        EXPECT_TRUE(r.bytes.ends_with(c.reply_end)) << r.bytes.substr(0, 300);
    }
    (*server)->shutdown(2s);
}

namespace {

Received post_at_once(std::uint16_t port, const std::string& request) {
    int fd = connect_raw(port, 40s);
    if (fd < 0) return {};
    return send_and_read(fd, request);
}

const std::string kBusyText =
    "Failed to buffer the request body: the bodies of requests in progress fill the memory set aside for them; "
    "try again later";

}  // namespace

// Four clients that drip their bodies cannot keep a client that sends its body at once out of the
// memory (1 MiB here): a body arriving holds one piece of memory however slowly it comes, and the rest
// is spooled. Waiting for room would take 30 s, longer than any of this needs.
TEST(ServerBodyMemory, DrippingBodiesDoNotKeepPromptOnesOut) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->post("/echo", echo_body_size, {.body_limit = 4 * 1024 * 1024});
    constexpr std::size_t kPrompt = 256 * 1024;
    const std::string prompt = post_head("/echo", "Content-Length: " + std::to_string(kPrompt)) + std::string(kPrompt, 'p');
    struct Case {
        std::string name;
        std::string start;  // sent at once by each of the four
        std::string drip;   // then every 300 ms
    } cases[] = {
        {"declaring 1 MiB each, dripping from the first byte", post_head("/echo", "Content-Length: 1048576") + "d", "d"},
        {"a quarter of 1 MiB sent, then dripping",
         post_head("/echo", "Content-Length: 1048576") + std::string(256 * 1024, 'd'), "d"},
        {"chunks of a quarter MiB sent, then a small chunk dripped",
         post_head("/echo", "Transfer-Encoding: chunked") + chunked(256 * 1024).substr(0, 256 * 1024 + 4 * 9), "1\r\nd\r\n"},
        {"each past its first piece, dripping 1 KiB",
         post_head("/echo", "Content-Length: 1048576") + std::string(64 * 1024 + 1, 'd'), std::string(1024, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = Server::bind(runtime, router,
                                   ServerOptions{.stall_timeout = 60s, .body_memory_limit = 1024 * 1024, .body_wait = 30s});
        ASSERT_TRUE(server);
        (*server)->start();
        std::vector<std::unique_ptr<fdn::test::DrippingClient>> drippers;
        for (int i = 0; i < 4; ++i)
            drippers.push_back(
                std::make_unique<fdn::test::DrippingClient>(connect_raw((*server)->port(), 20s), c.start, c.drip, 300ms));
        std::this_thread::sleep_for(1s);
        for (int i = 0; i < 2; ++i) {
            const auto started = std::chrono::steady_clock::now();
            Received r = post_at_once((*server)->port(), prompt);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
            EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << r.bytes.substr(0, 300);
            EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n" + std::to_string(kPrompt))) << r.bytes.substr(0, 300);
        }
        // No dripper is refused for the room it holds.
        for (auto& d : drippers) {
            const std::string& reply = d->finish();
            EXPECT_FALSE(reply.starts_with("HTTP/1.1 503")) << reply;
        }
        (*server)->shutdown(2s);
    }
}

// Bodies of unknown length that grow together past the memory (1 MiB; eight of 256 KiB) all end: while
// they arrive each holds one piece, and each is read back whole in turn once it has come.
TEST(ServerBodyMemory, BodiesGrowingTogetherAllEnd) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->post("/echo", echo_body_size, {.body_limit = 4 * 1024 * 1024});
    auto server = Server::bind(runtime, router,
                               ServerOptions{.stall_timeout = 60s, .body_memory_limit = 1024 * 1024, .body_wait = 5s});
    ASSERT_TRUE(server);
    (*server)->start();
    constexpr std::size_t kSize = 256 * 1024;
    constexpr int kBodies = 8;
    const std::string body = chunked(kSize);  // 64 KiB chunks
    std::vector<int> fds;
    for (int i = 0; i < kBodies; ++i) {
        fds.push_back(connect_raw((*server)->port(), 40s));
        ASSERT_GE(fds.back(), 0);
        ASSERT_TRUE(send_all(fds.back(), post_head("/echo", "Transfer-Encoding: chunked")));
    }
    // Every body gets its chunks in turn, so they grow together.
    std::thread send([&] {
        const std::size_t chunk = body.size() / 8;
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            for (int fd : fds) (void)send_all(fd, std::string_view(body).substr(at, chunk));
            std::this_thread::sleep_for(50ms);
        }
    });
    int answered = 0;
    for (int fd : fds) {
        Received r = read_until_closed(fd);
        ::shutdown(fd, SHUT_RDWR);
        EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n" + std::to_string(kSize))) << r.bytes.substr(0, 300);
        answered += r.bytes.ends_with("\r\n\r\n" + std::to_string(kSize)) ? 1 : 0;
    }
    send.join();
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(answered, kBodies);
    (*server)->shutdown(2s);
}

namespace {

// The server's open files in `folder` (spool files have no name there, but their links still say where).
int files_open_in(const std::filesystem::path& folder) {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code link_ec;
        const auto target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (!link_ec && target.starts_with(folder.string() + "/")) ++n;
    }
    return n;
}

}  // namespace

// A body past its first piece is spooled to a file in the server's spool folder, which bind() empties
// of what a crash left; the file is gone however its request ends: answered, refused (too long, or past
// the disk bound of 512 KiB here), its client gone, or the server stopping. A body within the disk bound
// beside one refused for it ends.
TEST(ServerBodySpool, SpoolFilesGoWithTheirRequests) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("lw-spool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder / "left");
    { std::ofstream(folder / "body-left-by-a-crash") << "x"; }
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->post("/echo", echo_body_size, {.body_limit = 1024 * 1024});
    router->post("/short", echo_body_size, {.body_limit = 256 * 1024});
    auto server = Server::bind(runtime, router,
                               ServerOptions{.stall_timeout = 60s, .body_wait = 1s, .body_disk_limit = 512 * 1024,
                                             .body_spool_root = folder.parent_path().string(),
                                             .body_spool_dir = folder.filename().string()});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    const std::string too_long = post_head("/short", "Transfer-Encoding: chunked") + chunked(256 * 1024 + 1);
    const std::string past_disk = post_head("/echo", "Content-Length: 600000") + std::string(600000, 'q');
    struct Case {
        std::string name;
        std::string sent_first;  // then the spool file is open
        std::string sent_then;   // empty: the client goes
        std::string reply_end;
    } cases[] = {
        {"answered", post_head("/echo", "Content-Length: 300000") + std::string(200000, 'a'), std::string(100000, 'a'),
         "\r\n\r\n300000"},
        {"refused as too long", too_long.substr(0, 200000), too_long.substr(200000), "length limit exceeded"},
        {"refused past the disk bound", past_disk.substr(0, 200000), past_disk.substr(200000),
         "fill the disk space set aside for them; try again later"},
        {"client gone", post_head("/echo", "Content-Length: 300000") + std::string(200000, 'a'), "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw(port, 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.sent_first));
        EXPECT_TRUE(fdn::test::eventually([&] { return files_open_in(folder) == 1; }));
        // Beside it, while it holds 200 KiB of the disk, a body of 300 KiB still fits.
        if (c.name == "refused past the disk bound") {
            Received beside = post_at_once(port, post_head("/echo", "Content-Length: 300000") + std::string(300000, 'b'));
            EXPECT_TRUE(beside.bytes.ends_with("\r\n\r\n300000")) << beside.bytes.substr(0, 300);
        }
        if (c.sent_then.empty()) {
            ::close(fd);
        } else {
            Received r = send_and_read(fd, c.sent_then);
            EXPECT_TRUE(r.bytes.ends_with(c.reply_end)) << r.bytes.substr(0, 300);
        }
        EXPECT_TRUE(fdn::test::eventually([&] { return files_open_in(folder) == 0; }));
    }

    // A server that stops with a body in progress.
    int fd = connect_raw(port, 20s);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, post_head("/echo", "Content-Length: 300000") + std::string(200000, 'a')));
    EXPECT_TRUE(fdn::test::eventually([&] { return files_open_in(folder) == 1; }));
    (*server)->shutdown(2s);
    EXPECT_EQ(files_open_in(folder), 0);
    ::close(fd);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    server->reset();
    std::filesystem::remove_all(folder);
}

// The header bound (1 KiB here) holds for a header as a whole, however it arrives: a header of 1.3 KiB
// whose request line alone takes most of the bound is refused with 431, sent at once or in two pieces.
TEST(ServerBounds, RefusesAHeaderPastItsBoundInAnyPieces) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    auto server = Server::bind(runtime, router, ServerOptions{.header_limit = 1024});
    ASSERT_TRUE(server);
    (*server)->start();
    std::string fields;
    for (int i = 0; i < 10; ++i) fields += "X-Field-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    const std::string within = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + fields + "\r\n";
    const std::string past =
        "GET /hello?q=" + std::string(700, 'q') + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + fields + "\r\n";
    struct Case {
        std::string name;
        const std::string& request;
        std::size_t piece;  // bytes per send, with a pause between
        std::string reply_start;
    } cases[] = {
        {"within the bound", within, within.size(), "HTTP/1.1 200 OK\r\n"},
        {"past it, at once", past, past.size(), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"past it, in two pieces", past, 800, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw((*server)->port(), 20s);
        ASSERT_GE(fd, 0);
        for (std::size_t at = 0; at < c.request.size(); at += c.piece) {
            if (at > 0) std::this_thread::sleep_for(100ms);
            if (!send_all(fd, std::string_view(c.request).substr(at, c.piece))) break;  // refused already
        }
        Received r = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(r.bytes.starts_with(c.reply_start)) << r.bytes.substr(0, 200);
    }
    (*server)->shutdown(2s);
}

// A body framed by a transfer coding other than chunked would reach its handler still coded, and one
// whose chunked is not last has no known end (the parser would read it as no body, and its bytes as the
// next request), nor has any framed by transfer codings in HTTP/1.0, which has none: such a request
// gets one refusal, 501 or 400, and the connection ends. Each request here carries the chunked body of
// "hello" and a second request behind it.
TEST(ServerFraming, RefusesTransferCodingsItCannotUndo) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->post("/echo", echo_body_size);
    router->get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hi"); });
    auto server = Server::bind(runtime, router, ServerOptions{});
    ASSERT_TRUE(server);
    (*server)->start();
    const std::string body = "5\r\nhello\r\n0\r\n\r\n";
    const std::string next = "GET /hello HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK", not_implemented = "HTTP/1.1 501 Not Implemented",
                      bad = "HTTP/1.1 400 Bad Request";
    struct Case {
        std::string framing;
        std::vector<std::string> replies;  // status lines, in order
        std::string version = "HTTP/1.1";
    } cases[] = {
        {"Transfer-Encoding: chunked", {ok, ok}},
        {"Transfer-Encoding: , Chunked", {ok, ok}},
        {"Transfer-Encoding: gzip, chunked", {not_implemented}},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", {not_implemented}},
        {"Transfer-Encoding: identity\r\nContent-Length: 15", {not_implemented}},
        {"Transfer-Encoding: chunked, gzip", {bad}},
        {"Transfer-Encoding: chunked, chunked", {bad}},
        {"Transfer-Encoding: ,", {bad}},
        {"Transfer-Encoding: chunked\r\nConnection: keep-alive", {"HTTP/1.0 400 Bad Request"}, "HTTP/1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.framing);
        int fd = connect_raw((*server)->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, "POST /echo " + c.version + "\r\nHost: a\r\n" + c.framing + "\r\n\r\n" + body + next));
        Received r = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(r.closed);
        std::vector<std::string> replies;
        for (auto at = r.bytes.find("HTTP/1."); at != std::string::npos; at = r.bytes.find("HTTP/1.", at + 1))
            replies.push_back(r.bytes.substr(at, r.bytes.find("\r\n", at) - at));
        EXPECT_EQ(replies, c.replies) << r.bytes;
    }
    (*server)->shutdown(2s);
}

// A client may send a chunked body a byte at a time, its last chunk first or after others, with
// trailer fields or none: the server reads each whole, however the bytes fall into its reads. Each
// byte goes once the server has read the ones before it.
TEST(ServerFraming, ReadsAChunkedBodyThatComesAByteAtATime) {
    Runtime runtime{2};
    auto router = std::make_shared<Router>();
    router->post("/echo", echo_body_size);
    auto server = Server::bind(runtime, router, ServerOptions{});
    ASSERT_TRUE(server);
    (*server)->start();
    struct Case {
        std::string body;
        std::string size;
    } cases[] = {
        {"0\r\n\r\n", "0"},
        {"00\r\n\r\n", "0"},
        {"0\r\nX-Sum: 1\r\n\r\n", "0"},
        {"5\r\nhello\r\n0\r\n\r\n", "5"},
        {"1\r\na\r\n2;x=y\r\nbc\r\n0\r\nX-Sum: 3\r\n\r\n", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        int fd = connect_raw((*server)->port(), 20s);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, post_head("/echo", "Transfer-Encoding: chunked")));
        for (char byte : c.body) {
            ASSERT_TRUE(fdn::test::eventually([&] { return server_read_everything(fd); }));
            ASSERT_TRUE(send_all(fd, std::string_view(&byte, 1)));
        }
        Received r = read_until_closed(fd);
        ::close(fd);
        EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK")) << r.bytes;
        EXPECT_TRUE(r.bytes.ends_with("\r\n\r\n" + c.size)) << r.bytes;
    }
    (*server)->shutdown(2s);
}
