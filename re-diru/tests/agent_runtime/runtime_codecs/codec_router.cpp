/*
 * Puts request readers behind a running HTTP server, so that tests can see what each reader makes
 * of a request. Two templates wrap a body or query reader in a handler that answers with the
 * record as JSON or with the reader's rejection. The constructor ties these handlers to paths,
 * mounts them under one prefix and starts the server; `post` and `get` then send to its port until
 * the destructor stops it. `check_rows` puts a table of requests through a sender and compares the
 * replies.
 */
#include "codec_router.hpp"

#include <cstdlib>

#include "foundation/json.hpp"
#include "agent_runtime/runtime_codecs/runtime_queries.hpp"
#include "agent_runtime/runtime_codecs/runtime_requests.hpp"

namespace rediru::capability::testing {

namespace {

// The lambda is a coroutine, so `extract` lives in the closure and not in the coroutine frame: the
// stored handler has to outlive each request it serves.
template <class T>
fdn::http::Handler echo_body(fdn::http::Task<fdn::Result<T>> (*extract)(fdn::http::Request&)) {
    return [extract](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
        auto record = co_await extract(req);
        if (!record) co_return fdn::http::body_rejection(record.error());
        co_return fdn::http::Response::json(200, fdn::json::encode(*record));
    };
}

template <class T>
fdn::http::Handler echo_query(fdn::Result<T> (*extract)(const fdn::http::Request&)) {
    return [extract](fdn::http::Request& req) -> fdn::http::Task<fdn::http::Response> {
        auto record = extract(req);
        if (!record) co_return fdn::http::body_rejection(record.error());
        co_return fdn::http::Response::json(200, fdn::json::encode(*record));
    };
}

}  // namespace

CodecRouter::CodecRouter() {
    fdn::http::Router runtime;
    runtime.post("/agent-runtime/plan", echo_body(&extract_runtime_plan_body));
    runtime.post("/agent-runtime/launch", echo_body(&extract_runtime_launch_body));
    for (const char* action : {"stop", "pause", "resume"})
        runtime.post(std::string("/agent-runtime/instances/:instance_id/") + action,
                     echo_body(&extract_runtime_instance_body));
    runtime.post("/agent-runtime/instances/:instance_id/rerun", echo_body(&extract_runtime_rerun_body));
    runtime.post("/agent-runtime/instances/:instance_id/node-result", echo_body(&extract_runtime_node_result_body));
    runtime.get("/agent-runtime/instances/:instance_id/snapshot", echo_query(&extract_runtime_snapshot_query));
    runtime.get("/agent-runtime/commands/:command_id/receipt", echo_query(&extract_runtime_receipt_query));
    auto router = std::make_shared<fdn::http::Router>();
    router->nest("/api/rovoze", std::move(runtime));
    // The server runs on `runtime_`, which is declared before `server_` and is therefore destroyed
    // after it. Swapping the two members would break that order.
    auto bound = fdn::http::Server::bind(runtime_, router, fdn::http::ServerOptions{});
    if (!bound) std::abort();
    server_ = std::move(*bound);
    server_->start();
}

CodecRouter::~CodecRouter() { server_->shutdown(std::chrono::seconds(2)); }

HttpReply CodecRouter::post(const std::string& path, const std::string& body) const {
    return post(path, body, {{"Content-Type", "application/json"}});
}

HttpReply CodecRouter::post(const std::string& path, const std::string& body, const HeaderList& headers) const {
    return rediru::testing::http_request(server_->port(), "POST", "/api/rovoze" + path, headers, body);
}

HttpReply CodecRouter::get(const std::string& target) const {
    return rediru::testing::http_request(server_->port(), "GET", "/api/rovoze" + target);
}

CodecRouter* CodecRouterTest::router_ = nullptr;

// Uses EXPECT and not ASSERT, so one bad row does not hide the rows after it; the trace names the
// row that failed.
void CodecRouterTest::check_rows(const std::vector<CodecRow>& rows,
                                 const std::function<HttpReply(const std::string&)>& send) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto r = send(row.request);
        EXPECT_EQ(r.status, row.status) << r.error;
        EXPECT_EQ(r.body, row.reply);
        EXPECT_EQ(r.header("content-type"), row.status == 200 ? "application/json" : "text/plain; charset=utf-8");
    }
}

}  // namespace rediru::capability::testing
