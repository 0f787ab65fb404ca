#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "foundation/http_client.hpp"
#include "foundation/url.hpp"
#include "support/fake_proxy.hpp"

#include <curl/curl.h>

namespace {

using namespace std::chrono_literals;
using Kind = fdn::HttpError::Kind;

// A one-thread HTTP peer on 127.0.0.1 (or another loopback address): reads each request (head and
// Content-Length body) and answers with the raw bytes its handler returns.
class LoopbackServer {
public:
    using Handler = std::function<std::string(const std::string& head, const std::string& body)>;

    explicit LoopbackServer(Handler handler, std::string address = "127.0.0.1")
        : handler_(std::move(handler)), address_(std::move(address)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        if (::inet_pton(AF_INET, address_.c_str(), &addr.sin_addr) != 1) std::abort();
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    // "address:port"
    std::string authority() const { return address_ + ":" + std::to_string(port_); }
    std::string url(const std::string& path = "/") const { return "http://" + authority() + path; }
    int connections() const { return connections_; }
    std::string last_head() {
        std::lock_guard lock(mu_);
        return last_head_;
    }
    std::string last_body() {
        std::lock_guard lock(mu_);
        return last_body_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            ++connections_;
            std::string data;
            char buf[4096];
            std::size_t head_end;
            while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            if (head_end == std::string::npos) {
                ::close(c);
                continue;
            }
            std::string head = data.substr(0, head_end + 4);
            std::string body = data.substr(head_end + 4);
            std::size_t length = 0;
            for (const char* name : {"Content-Length: ", "content-length: "}) {
                auto p = head.find(name);
                if (p != std::string::npos) length = std::strtoul(head.c_str() + p + std::strlen(name), nullptr, 10);
            }
            while (body.size() < length) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                body.append(buf, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mu_);
                last_head_ = head;
                last_body_ = body;
            }
            std::string reply = handler_(head, body);
            std::size_t done = 0;
            while (done < reply.size()) {
                ssize_t n = ::send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    Handler handler_;
    std::string address_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::string last_head_, last_body_;
    std::thread thread_;
};

std::string reply(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// Clears the proxy variables for the test and puts them back afterwards.
class HttpClient : public ::testing::Test {
protected:
    static constexpr const char* kVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                            "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    void SetUp() override {
        for (const char* v : kVars) {
            if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
            ::unsetenv(v);
        }
    }
    void TearDown() override {
        for (const char* v : kVars) ::unsetenv(v);
        for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheResponse) {
    LoopbackServer server([](const std::string&, const std::string& body) {
        return reply(201, "got:" + body, "X-Reply: one\r\nx-reply: two\r\nSet-Thing:  spaced  \r\n");
    });
    fdn::HttpRequest req;
    req.method = "POST";
    req.url = server.url("/api/things?x=1");
    req.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}};
    req.body = std::string(200000, 'b');  // large enough that curl would otherwise ask for 100 Continue
    auto r = fdn::http_request(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "got:" + req.body);
    EXPECT_EQ(r->header("x-REPLY"), "one");
    EXPECT_EQ(r->header("set-thing"), "spaced");
    EXPECT_FALSE(r->header("missing"));

    std::string head = server.last_head();
    EXPECT_TRUE(head.starts_with("POST /api/things?x=1 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(head.find("X-Empty:\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Tab: a\tb\r\n"), std::string::npos);
    EXPECT_EQ(head.find("Expect:"), std::string::npos);

    req.method = "DELETE";
    req.body.clear();
    req.headers.clear();
    r = fdn::http_request(req);
    ASSERT_TRUE(r);
    EXPECT_TRUE(server.last_head().starts_with("DELETE /api/things?x=1 HTTP/1.1\r\n"));
    EXPECT_EQ(r->body, "got:");

    // A body without a content type of the caller's goes out without one.
    for (const char* method : {"POST", "PUT"}) {
        req.method = method;
        req.body = method[1] == 'O' ? "" : "raw";
        r = fdn::http_request(req);
        ASSERT_TRUE(r) << method;
        EXPECT_EQ(server.last_head().find("Content-Type"), std::string::npos) << server.last_head();
        EXPECT_EQ(r->body, "got:" + req.body);
    }
}

TEST_F(HttpClient, RefusesBadRequestsBeforeSending) {
    LoopbackServer server([](const std::string&, const std::string&) { return reply(200, "ok"); });
    struct Case {
        fdn::HttpRequest req;
        std::string text;
    };
    auto with_header = [&](std::string name, std::string value) {
        fdn::HttpRequest r;
        r.url = server.url();
        r.headers = {{std::move(name), std::move(value)}};
        return r;
    };
    fdn::HttpRequest bad_method;
    bad_method.url = server.url();
    bad_method.method = "GET /x";
    fdn::HttpRequest bad_url;
    bad_url.url = "not a url";
    fdn::HttpRequest file_url;
    file_url.url = "file:///etc/passwd";
    const Case cases[] = {
        {with_header("X-A", "v\r\nInjected: 1"), "HTTP header X-A holds a control character"},
        {with_header("X-A", std::string("v\0w", 3)), "HTTP header X-A holds a control character"},
        {with_header("X-A", "v\x7f"), "HTTP header X-A holds a control character"},
        {with_header("Bad Name", "v"), "invalid HTTP header name \"Bad Name\""},
        {with_header("", "v"), "invalid HTTP header name \"\""},
        {bad_method, "invalid HTTP method \"GET /x\""},
        {bad_url, "invalid URL \"not a url\""},
        {file_url, "unsupported URL scheme in \"file:///etc/passwd\""},
    };
    for (const auto& c : cases) {
        auto r = fdn::http_request(c.req);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, Kind::invalid_request);
        EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClient, ResponseBodyCap) {
    LoopbackServer sized([](const std::string&, const std::string&) { return reply(200, std::string(2000, 'x')); });
    LoopbackServer unsized([](const std::string&, const std::string&) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(300000, 'y');
    });
    for (const auto* server : {&sized, &unsized}) {
        fdn::HttpRequest req;
        req.url = server->url();
        req.max_response_bytes = 1000;
        auto r = fdn::http_request(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::too_large);
        EXPECT_EQ(r.error().text, "response body exceeds 1000 bytes");
    }
    fdn::HttpRequest exact;
    exact.url = sized.url();
    exact.max_response_bytes = 2000;
    EXPECT_EQ(fdn::http_request(exact)->body.size(), 2000u);
}

// A failure after the status line still tells the status, the headers and the start of the body.
TEST_F(HttpClient, FailureAfterTheStatusKeepsWhatArrived) {
    LoopbackServer large([](const std::string&, const std::string&) { return reply(403, std::string(2000, 'x')); });
    fdn::HttpRequest req;
    req.url = large.url();
    req.max_response_bytes = 1000;
    auto r = fdn::http_request(req);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().received);
    EXPECT_EQ(r.error().received->status, 403);
    EXPECT_EQ(r.error().received->body, std::string(1000, 'x'));
    EXPECT_TRUE(r.error().received->header("content-length"));

    fdn::HttpRequest none;
    none.url = "http://127.0.0.1:1/";
    auto n = fdn::http_request(none);
    ASSERT_FALSE(n);
    EXPECT_FALSE(n.error().received);
}

TEST_F(HttpClient, TimeoutsAndRefusedConnections) {
    // The server answers only when the test lets it (or after 20 s): a request that ends well before
    // then was ended by its own time bound, however slowly a busy machine runs.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    LoopbackServer slow([released](const std::string&, const std::string&) {
        released.wait_for(20s);
        return reply(200, "late");
    });
    fdn::HttpRequest req;
    req.url = slow.url();
    req.total_timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = fdn::http_request(req);
    const auto spent = std::chrono::steady_clock::now() - start;
    release.set_value();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::timeout);
    EXPECT_LT(spent, 15s);

    // A port nobody listens on: bound and not listening, held until the request is over so that no
    // parallel test's listener can land on it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    fdn::HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    r = fdn::http_request(refused);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::connect);
    EXPECT_EQ(r.error().cause, fdn::HttpError::Cause::connection);
    EXPECT_EQ(r.error().os_errno, ECONNREFUSED);
}

// A request to a loopback peer learns at once whether the peer takes the connection: a refusal fails
// it exactly as libcurl would, and a connection made is the one the request then uses. Requests the
// early attempt does not apply to reach nothing before they are sent.
TEST_F(HttpClient, ConnectingAtOnceToLoopbackPeers) {
    LoopbackServer server([](const std::string&, const std::string&) { return reply(200, "ok"); });

    // Bound and never listening, held for the whole test so that no other listener lands on it.
    int closed = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &len);
    fdn::HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    auto early = fdn::connect_at_once(refused);
    ASSERT_TRUE(early.refused);
    EXPECT_FALSE(early.connection);
    auto own = fdn::http_request(refused);
    ::close(closed);
    ASSERT_FALSE(own);
    const std::regex waited("after [0-9]+ ms");
    EXPECT_EQ(std::regex_replace(early.refused->text, waited, "after N ms"),
              std::regex_replace(own.error().text, waited, "after N ms"));
    EXPECT_EQ(early.refused->kind, own.error().kind);
    EXPECT_EQ(early.refused->cause, own.error().cause);
    EXPECT_EQ(early.refused->os_errno, own.error().os_errno);

    fdn::HttpRequest accepted;
    accepted.url = server.url("/y");
    early = fdn::connect_at_once(accepted);
    ASSERT_TRUE(early.connection);
    EXPECT_FALSE(early.refused);
    auto r = fdn::http_request(accepted, std::move(early.connection));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "ok");
    EXPECT_TRUE(server.last_head().starts_with("GET /y HTTP/1.1\r\n")) << server.last_head();
    EXPECT_EQ(server.connections(), 1);

    const std::string port = std::to_string(server.port());
    struct Case {
        const char* what;
        std::function<void(fdn::HttpRequest&)> change;
    } cases[] = {
        {"a host name", [&](fdn::HttpRequest& q) { q.url = "http://localhost:" + port + "/"; }},
        {"an IPv6 host", [&](fdn::HttpRequest& q) { q.url = "http://[::1]:" + port + "/"; }},
        {"a proxy", [](fdn::HttpRequest& q) { q.proxy = "http://127.0.0.1:1"; }},
        {"a resolve entry", [&](fdn::HttpRequest& q) { q.resolve = {"127.0.0.1:" + port + ":127.0.0.1"}; }},
        {"an invalid method", [](fdn::HttpRequest& q) { q.method = "G T"; }},
        {"another scheme", [&](fdn::HttpRequest& q) { q.url = "ftp://127.0.0.1:" + port + "/"; }},
    };
    for (const auto& c : cases) {
        fdn::HttpRequest q;
        q.url = server.url("/z");
        c.change(q);
        early = fdn::connect_at_once(q);
        EXPECT_FALSE(early.refused || early.connection) << c.what;
    }
    // The peer accepts in order: once this request is answered, any connection made before it would
    // have been counted.
    ASSERT_TRUE(fdn::http_request(accepted));
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(HttpClient, FailureCauses) {
    using Cause = fdn::HttpError::Cause;
    struct Case {
        int code;
        bool status_seen;
        Cause cause;
    };
    const Case table[] = {
        {CURLE_URL_MALFORMAT, false, Cause::bad_url},
        {CURLE_COULDNT_RESOLVE_HOST, false, Cause::name_resolution},
        {CURLE_COULDNT_RESOLVE_PROXY, false, Cause::name_resolution},
        {CURLE_COULDNT_CONNECT, false, Cause::connection},
        {CURLE_WEIRD_SERVER_REPLY, false, Cause::bad_status_line},
        {CURLE_WEIRD_SERVER_REPLY, true, Cause::bad_header},
        {CURLE_UNSUPPORTED_PROTOCOL, false, Cause::bad_status_line},
        {CURLE_OPERATION_TIMEDOUT, false, Cause::io},
        {CURLE_RECV_ERROR, true, Cause::io},
        {CURLE_SEND_ERROR, false, Cause::io},
        {CURLE_GOT_NOTHING, false, Cause::io},
        {CURLE_PARTIAL_FILE, true, Cause::io},
        {CURLE_SSL_CONNECT_ERROR, false, Cause::io},
    };
    for (const auto& c : table) EXPECT_EQ(fdn::http_failure_cause(c.code, c.status_seen), c.cause) << c.code;

    // The same causes from real replies and refusals.
    struct Raw {
        std::string url_or_reply;  // a reply of the peer, or a URL when it has no "\r\n"
        Cause cause;
    };
    const Raw raws[] = {
        {"HELLO THERE\r\n\r\n", Cause::bad_status_line},
        {"HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n", Cause::bad_header},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", Cause::io},
        {"http://exa mple.com/", Cause::bad_url},
        {"ftp://127.0.0.1/", Cause::unsupported_scheme},
    };
    for (const auto& raw : raws) {
        const bool is_url = raw.url_or_reply.find("\r\n") == std::string::npos;
        LoopbackServer peer([&](const std::string&, const std::string&) { return raw.url_or_reply; });
        fdn::HttpRequest req;
        req.url = is_url ? raw.url_or_reply : peer.url();
        auto r = fdn::http_request(req);
        ASSERT_FALSE(r) << raw.url_or_reply;
        EXPECT_EQ(r.error().cause, raw.cause) << raw.url_or_reply << ": " << r.error().text;
    }
}

TEST_F(HttpClient, ProxyFromEnvironmentButNeverForLoopback) {
    LoopbackServer target([](const std::string&, const std::string&) { return reply(200, "direct"); });
    LoopbackServer proxy([](const std::string&, const std::string&) { return reply(200, "via proxy"); });
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::setenv("ALL_PROXY", proxy.url().c_str(), 1);

    // Loopback targets go direct even with a proxy configured and no NO_PROXY.
    for (std::string host : {"127.0.0.1", "localhost"}) {
        fdn::HttpRequest req;
        req.url = "http://" + host + ":" + std::to_string(target.port()) + "/";
        auto r = fdn::http_request(req);
        ASSERT_TRUE(r) << host << ": " << r.error().text;
        EXPECT_EQ(r->body, "direct") << host;
    }
    EXPECT_EQ(proxy.connections(), 0);

    // Another host goes through the proxy, which sees the absolute URL...
    const std::string peer = "peer.lw-test";
    fdn::HttpRequest req;
    req.url = "http://" + peer + ":" + std::to_string(target.port()) + "/thing";
    req.resolve = {peer + ":" + std::to_string(target.port()) + ":127.0.0.1"};
    auto r = fdn::http_request(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "via proxy");
    EXPECT_TRUE(proxy.last_head().starts_with("GET " + req.url + " HTTP/1.1\r\n")) << proxy.last_head();

    // ...unless NO_PROXY (either spelling) names it.
    for (const char* var : {"NO_PROXY", "no_proxy"}) {
        ::setenv(var, ("example.org," + peer).c_str(), 1);
        r = fdn::http_request(req);
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->body, "direct") << var;
        ::unsetenv(var);
    }
}

// A peer that sends `head` at once, then each of `pieces` after `gap`, then holds the connection open
// without another byte for `hold` or until the client leaves.
class HeadThenSilence {
public:
    HeadThenSilence(std::string head, std::chrono::milliseconds hold, std::vector<std::string> pieces = {},
                    std::chrono::milliseconds gap = {}) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, head = std::move(head), hold, pieces = std::move(pieces), gap] {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char buf[4096];
            std::string data;
            while (data.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
            for (const std::string& piece : pieces) {
                std::this_thread::sleep_for(gap);
                (void)::send(c, piece.data(), piece.size(), MSG_NOSIGNAL);
            }
            // Held until the client leaves (the read sees the end) or `hold` has passed.
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(hold.count())) > 0) (void)::read(c, buf, sizeof buf);
            ::close(c);
        });
    }
    ~HeadThenSilence() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/health"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// A head-only request ends with the final head: interim heads are passed over, the body is neither
// read nor waited for, and the time to the head is told.
TEST_F(HttpClient, HeadOnlyStopsAtTheFinalHead) {
    struct Case {
        std::string head;
        int status;
    } cases[] = {
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\nX-A: 1\r\n\r\npartial", 503},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", 204},
        {"HTTP/1.0 200 OK\r\n\r\nbody until close", 200},
    };
    for (const auto& c : cases) {
        HeadThenSilence peer(c.head, 1500ms);
        fdn::HttpRequest req;
        req.url = peer.url();
        req.head_only = true;
        req.total_timeout = 1000ms;
        auto r = fdn::http_request(req);
        ASSERT_TRUE(r) << c.head << ": " << r.error().text;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, "");
        EXPECT_GT(r->head_elapsed, 0ns);
        EXPECT_LT(r->head_elapsed, 1000ms);
    }
    // Without head_only the same peer's body is waited for until the time-out.
    HeadThenSilence peer(cases[0].head, 1500ms);
    fdn::HttpRequest req;
    req.url = peer.url();
    req.total_timeout = 300ms;
    auto r = fdn::http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::timeout);
    ASSERT_TRUE(r.error().received);
    EXPECT_EQ(r.error().received->status, 503);
}

// The stall limit applies to each wait for the next bytes: a peer that goes silent mid-body fails the
// request, one that keeps sending outlasts the limit as a whole.
TEST_F(HttpClient, StallLimitIsPerRead) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    HeadThenSilence silent(head + "partial", 30s);
    fdn::HttpRequest req;
    req.url = silent.url();
    req.stall_timeout = 200ms;
    req.total_timeout = 0ms;
    auto r = fdn::http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::timeout);
    EXPECT_EQ(r.error().text, "no data received for 200 ms");
    ASSERT_TRUE(r.error().received);
    EXPECT_EQ(r.error().received->body, "partial");

    HeadThenSilence trickle("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 30s,
                            std::vector<std::string>(12, "x"), 50ms);
    req.url = trickle.url();
    req.stall_timeout = 400ms;
    r = fdn::http_request(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, std::string(12, 'x'));
}

// Every redirect target, made absolute against the URL that named it, passes the caller's check
// before it is contacted; one more redirect than allowed fails.
TEST_F(HttpClient, RedirectTargetsAreCheckedHopByHop) {
    LoopbackServer server([](const std::string& head, const std::string&) {
        const auto sp = head.find(' ');
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        if (path == "/end") return reply(200, "end");
        if (path == "/away") return reply(302, "", "Location: http://u:pw@elsewhere.lw-test/x\r\n");
        if (path == "/bare") return reply(302, "not the answer");
        // The base's own scheme before a relative reference only marks it relative.
        if (path == "/dir/no-slash") return reply(301, "", "Location: http:../hop/0\r\n");
        if (path == "/one-slash") return reply(307, "", "Location: http:/hop/0\r\n");
        // "/hop/N" sends to "/hop/N-1" (relative), "/hop/0" to "/end".
        const int n = std::atoi(path.c_str() + 5);
        return reply(302, "", "Location: " + (n == 0 ? std::string("../end") : std::to_string(n - 1)) + "\r\n");
    });
    std::vector<std::string> seen;
    fdn::HttpRequest req;
    req.follow_redirects = true;
    req.max_redirects = 5;
    req.redirect_check = [&](std::string_view target) -> std::optional<std::string> {
        seen.emplace_back(target);
        if (target.find("elsewhere") != std::string_view::npos) return "refused " + std::string(target);
        return std::nullopt;
    };
    struct Case {
        std::string path;
        std::vector<std::string> seen;  // paths of the checked targets
        std::optional<Kind> failure;
        std::string text;
    };
    const Case cases[] = {
        {"/hop/4", {"/hop/3", "/hop/2", "/hop/1", "/hop/0", "/end"}, std::nullopt, "end"},
        {"/hop/5", {"/hop/4", "/hop/3", "/hop/2", "/hop/1", "/hop/0"}, Kind::transport, ""},
        {"/hop/1", {"/hop/0", "/end"}, std::nullopt, "end"},
        {"/hop/0", {"/end"}, std::nullopt, "end"},
        {"/dir/no-slash", {"/hop/0", "/end"}, std::nullopt, "end"},
        {"/one-slash", {"/hop/0", "/end"}, std::nullopt, "end"},
        {"/bare", {}, Kind::transport, "HTTP status 302 without a Location header"},
    };
    for (const Case& c : cases) {
        seen.clear();
        req.url = server.url(c.path);
        auto r = fdn::http_request(req);
        std::vector<std::string> expected;
        for (const auto& p : c.seen) expected.push_back(server.url(p));
        EXPECT_EQ(seen, expected) << c.path;
        if (c.failure) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().kind, *c.failure) << c.path;
            if (!c.text.empty()) {
                EXPECT_EQ(r.error().text, c.text);
                ASSERT_TRUE(r.error().received) << c.path;
                EXPECT_EQ(r.error().received->status, 302);
                EXPECT_EQ(r.error().received->body, "");
            }
        } else {
            ASSERT_TRUE(r) << c.path << ": " << r.error().text;
            EXPECT_EQ(r->body, c.text);
        }
    }
    const int before = server.connections();
    req.url = server.url("/away");
    auto r = fdn::http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::invalid_request);
    EXPECT_EQ(r.error().text, "refused http://u:pw@elsewhere.lw-test/x");
    EXPECT_EQ(r.error().refused_redirect, "http://u:pw@elsewhere.lw-test/x");
    EXPECT_EQ(server.connections(), before + 1);
}

// Each hop has its own proxy, chosen from its own URL: a proxied feed that redirects to loopback is
// followed straight to loopback, never through the proxy, and a loopback peer that redirects to an
// outside https host has the proxy asked for a tunnel to it. A hop whose proxy cannot be chosen is
// never contacted.
TEST_F(HttpClient, EachRedirectHopChoosesItsOwnProxy) {
    LoopbackServer target([](const std::string& head, const std::string&) {
        if (head.starts_with("GET /away ")) return reply(302, "", "Location: https://feed.lw-test/x\r\n");
        return reply(200, "direct");
    });
    fdn::test::FakeProxy proxy(0, [&](const std::string&) {
        return reply(302, "from the proxy", "Location: " + target.url("/next") + "\r\n");
    });
    std::vector<std::string> asked;
    bool refuse_https = false;
    fdn::HttpRequest req;
    req.follow_redirects = true;
    req.proxy = "http://127.0.0.1:1";  // never used: the chooser decides
    req.proxy_for = [&](std::string_view url) -> fdn::Result<std::string> {
        asked.emplace_back(url);
        auto parsed = fdn::parse_url(url);
        if (!parsed) return fdn::fail("unreadable hop");
        if (parsed->has_loopback_host()) return std::string();
        if (refuse_https && parsed->scheme() == "https") return fdn::fail("no proxy for " + std::string(url));
        return proxy.url();
    };

    // Through the proxy, then straight to loopback.
    req.url = "http://feed.lw-test/packs.json";
    auto r = fdn::http_request(req);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "direct");
    EXPECT_TRUE(target.last_head().starts_with("GET /next HTTP/1.1\r\n")) << target.last_head();
    EXPECT_EQ(proxy.requests(), std::vector<std::string>{"GET http://feed.lw-test/packs.json HTTP/1.1"});
    EXPECT_EQ(asked, (std::vector<std::string>{"http://feed.lw-test/packs.json", target.url("/next")}));

    // Straight to loopback, then a tunnel through the proxy (which refuses it).
    asked.clear();
    req.url = target.url("/away");
    r = fdn::http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests().back(), "CONNECT feed.lw-test:443 HTTP/1.1");
    EXPECT_EQ(asked, (std::vector<std::string>{target.url("/away"), "https://feed.lw-test/x"}));

    // The chooser's refusal ends the request before the hop.
    refuse_https = true;
    r = fdn::http_request(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::invalid_request);
    EXPECT_EQ(r.error().text, "no proxy for https://feed.lw-test/x");
    EXPECT_EQ(proxy.requests().size(), 2u);
}

// A request goes to the host the URL reader sees, however the text spells its authority, and so does
// a redirect: a check made on the reader's view is never undone by another reading of the same text.
// A text the reader refuses reaches nobody.
TEST_F(HttpClient, ConnectsOnlyToTheHostTheUrlReaderSees) {
    std::string redirect_to;
    auto answer = [&](const std::string& head, const std::string&) {
        if (head.starts_with("GET /hop ")) return reply(302, "", "Location: " + redirect_to + "\r\n");
        return reply(200, "ok");
    };
    LoopbackServer judged(answer);
    LoopbackServer other(answer, "127.0.0.2");
    const std::string j = judged.authority(), o = other.authority();
    redirect_to = "http://" + j + "\\@" + o + "/away";
    struct Case {
        std::string url;
        LoopbackServer* reached;  // none: refused before sending
        std::string path;         // the request target it was sent with
    };
    const Case cases[] = {
        {"http://" + j + "\\@" + o + "/x", &judged, "/@" + o + "/x"},
        {"http://" + o + "\\@" + j + "/x", &other, "/@" + j + "/x"},
        {"http://" + j + "\\\t@" + o + "/x", &judged, "/@" + o + "/x"},
        {"http://" + j + "\n\\@" + o + "/x", &judged, "/@" + o + "/x"},
        {"http://" + o + "\t@" + j + "/x", &judged, "/x"},
        {"http://" + j + "/@" + o + "/x", &judged, "/@" + o + "/x"},
        {"http://127.0.0.2%40" + j + "/x", nullptr, ""},
        {"http://127.0.0.2\xEF\xBC\xA0" + j + "/x", nullptr, ""},  // a full-width "@"
        {"http://" + j + "/hop", &judged, "/@" + o + "/away"},
    };
    std::vector<std::string> checked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        checked.clear();
        fdn::HttpRequest req;
        req.url = c.url;
        req.follow_redirects = true;
        req.redirect_check = [&](std::string_view target) -> std::optional<std::string> {
            checked.emplace_back(target);
            return std::nullopt;
        };
        const int judged_before = judged.connections(), other_before = other.connections();
        auto r = fdn::http_request(req);
        const int judged_now = judged.connections() - judged_before, other_now = other.connections() - other_before;
        if (!c.reached) {
            EXPECT_TRUE(!r && r.error().kind == Kind::invalid_request);
            EXPECT_EQ(judged_now + other_now, 0);
            continue;
        }
        EXPECT_TRUE(r && r->body == "ok") << (r ? r->body : r.error().text);
        EXPECT_EQ(c.reached == &judged ? other_now : judged_now, 0);
        EXPECT_GE(c.reached == &judged ? judged_now : other_now, 1);
        EXPECT_TRUE(c.reached->last_head().starts_with("GET " + c.path + " HTTP/1.1\r\n")) << c.reached->last_head();
    }
    // The redirect's check saw the target as it was then sent.
    EXPECT_EQ(checked, std::vector<std::string>{"http://" + j + "/@" + o + "/away"});
}

}  // namespace
