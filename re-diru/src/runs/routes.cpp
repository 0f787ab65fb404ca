/*
 * Connects HTTP requests to the run and log functions: a handler copies the path parameters or
 * decodes the query, calls the function and returns its response. Listing and reading files
 * blocks, so those handlers go through blocking_reply; launch and cancel are tasks of their own
 * and are awaited directly.
 */
#include "runs/routes.hpp"

#include "runs/cancel.hpp"
#include "runs/launch.hpp"
#include "runs/log_sources.hpp"
#include "runs/log_tail.hpp"
#include "runs/run_views.hpp"
#include "service_core/replies.hpp"
#include "service_core/route.hpp"

namespace rediru {

namespace http = fdn::http;

namespace {

// The reply of blocking work done on the blocking pool.
template <class F>
http::Task<http::Response> blocking_reply(F work) {
    // An error here comes from running the work on the pool; failures inside the work have already
    // been made into responses by the work itself.
    auto reply = co_await http::try_run_blocking(std::move(work));
    if (!reply) co_return error_reply(reply.error());
    co_return std::move(*reply);
}

}  // namespace

http::Task<http::Response> post_zuzod_run_route(RunsContext& ctx, http::Request& req) {
    std::string app_id(req.param("app_id"));
    auto request = co_await read_optional_body(req, kRunRequest);
    co_return co_await start_zuzod_run(ctx, std::move(app_id), std::move(request));
}

http::Task<http::Response> list_zuzod_runs_route(RunsContext& ctx, http::Request& req) {
    std::string app_id(req.param("app_id"));
    // The lambda borrows `ctx` and `app_id` by reference. That holds because this coroutine stays
    // suspended, with its locals alive, until the work has ended.
    co_return co_await blocking_reply([&] { return list_zuzod_runs(ctx, app_id); });
}

http::Task<http::Response> get_zuzod_run_route(RunsContext& ctx, http::Request& req) {
    std::string app_id(req.param("app_id"));
    std::string run_id(req.param("run_id"));
    co_return co_await blocking_reply([&] { return get_zuzod_run(ctx, app_id, run_id); });
}

http::Task<http::Response> cancel_zuzod_run_route(RunsContext& ctx, http::Request& req) {
    co_return co_await cancel_zuzod_run(ctx, std::string(req.param("app_id")), std::string(req.param("run_id")));
}

http::Task<http::Response> get_log_sources_route(RunsContext& ctx, http::Request&) {
    co_return co_await blocking_reply([&] {
        auto sources = list_log_sources(ctx);
        return sources ? http::Response::json(200, std::move(*sources)) : error_reply(sources.error());
    });
}

http::Task<http::Response> get_log_tail_route(RunsContext& ctx, http::Request& req) {
    auto query = read_query(req.query, kLogTailQuery);
    if (!query) co_return http::body_rejection(query.error());
    // read_log_tail dereferences `source` without a test, so this check has to come before it.
    if (!query->source) co_return http::query_rejection("missing field `source`");
    co_return co_await blocking_reply([&] { return read_log_tail(ctx, *query); });
}

}  // namespace rediru
