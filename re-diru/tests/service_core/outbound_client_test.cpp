/*
 * Checks that OutboundClient gives up once its total time-out has passed. A real server on a
 * loopback port plays the peer, and a route on a second router, run through handle_blocking, sends
 * the request and turns the client's result into a response that can be compared.
 */
#include <gtest/gtest.h>

#include <thread>

#include "service_core/outbound_client.hpp"

using namespace fdn::http;
using namespace std::chrono_literals;

TEST(OutboundClient, TotalTimeoutBoundsTheWholeRequest) {
    Runtime runtime(2);
    auto peer = std::make_shared<Router>();
    peer->get("/fast", [](Request&) -> Task<Response> { co_return Response::text(200, "fast"); });
    peer->get("/slow", [](Request&) -> Task<Response> {
        // Answers after the client's total time-out: the bound passing is what is tested.
        co_await run_blocking([] { std::this_thread::sleep_for(1500ms); });
        co_return Response::text(200, "slow");
    });
    auto server = Server::bind(runtime, peer, ServerOptions{});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();
    std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());

    // Far below the 1500 ms the slow route sleeps, so /slow cannot answer in time.
    rediru::OutboundClient probe{200ms};
    Router caller;
    caller.get("/call", [&](Request& req) -> Task<Response> {
        fdn::HttpRequest out;
        // The query is the peer's path: "/call?/slow" requests base + "/slow".
        out.url = base + std::string(req.query);
        auto r = co_await probe.send(out);
        // Only the time-out code becomes "timeout"; another failure shows its own text and so
        // fails the body comparison.
        if (!r) co_return Response::text(502, r.error().code == rediru::kOutboundTimeout ? "timeout" : r.error().text);
        co_return Response::text(r->status, r->body);
    });
    struct Case {
        const char* path;
        int status;
        const char* body;
    } cases[] = {{"/fast", 200, "fast"}, {"/slow", 502, "timeout"}};
    for (auto& c : cases) {
        Request req = Request::make("GET", std::string("/call?") + c.path);
        Response res = handle_blocking(caller, req);
        EXPECT_EQ(res.status, c.status) << c.path;
        EXPECT_EQ(res.body, c.body);
    }
    (*server)->shutdown(3s);
}
