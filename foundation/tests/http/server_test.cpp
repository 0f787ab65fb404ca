#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "foundation/http_server.hpp"

using namespace fdn::http;
using namespace std::chrono_literals;

namespace {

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
        router->post("/echo", [](Request& req) -> Task<Response> {
            auto body = co_await req.body();
            if (!body) co_return body_rejection(body.error());
            co_return Response::text(200, std::to_string(body->size()));
        });
        router->post("/ignore", [](Request&) -> Task<Response> { co_return Response::text(200, "ignored"); });
        router->get("/slow", [this](Request&) -> Task<Response> {
            slow_started.set_value();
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
