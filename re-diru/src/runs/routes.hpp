#pragma once
// The run and log routes, each bound by the service's route table with the runs context. The
// capability API serves the launch, cancel, log sources and log tail handlers under /api/rovoze.
#include "foundation/http_server.hpp"
#include "runs/context.hpp"

namespace rediru {

// POST /api/zuzod/:app_id/run with an optional RunRequest body; a body that cannot be read as one
// counts as no body.
fdn::http::Task<fdn::http::Response> post_zuzod_run_route(RunsContext& ctx, fdn::http::Request& req);
// GET /api/zuzod/:app_id/runs
fdn::http::Task<fdn::http::Response> list_zuzod_runs_route(RunsContext& ctx, fdn::http::Request& req);
// GET /api/zuzod/:app_id/runs/:run_id
fdn::http::Task<fdn::http::Response> get_zuzod_run_route(RunsContext& ctx, fdn::http::Request& req);
// POST /api/zuzod/:app_id/runs/:run_id/cancel; the body is not read.
fdn::http::Task<fdn::http::Response> cancel_zuzod_run_route(RunsContext& ctx, fdn::http::Request& req);
// GET /api/logs/sources
fdn::http::Task<fdn::http::Response> get_log_sources_route(RunsContext& ctx, fdn::http::Request& req);
// GET /api/logs/tail?source=<id>[&lines=<n>]; a query that cannot be read is refused in plain text.
fdn::http::Task<fdn::http::Response> get_log_tail_route(RunsContext& ctx, fdn::http::Request& req);

}  // namespace rediru
