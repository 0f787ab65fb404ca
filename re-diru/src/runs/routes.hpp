#pragma once
// The run routes, each bound by the service's route table with the runs context. The capability API
// serves the same handlers under /api/rovoze.
#include "foundation/http_server.hpp"
#include "runs/context.hpp"

namespace rediru {

// POST /api/zuzod/:app_id/run with an optional RunRequest body; a body that cannot be read as one
// counts as no body.
fdn::http::Task<fdn::http::Response> post_zuzod_run_route(RunsContext& ctx, fdn::http::Request& req);

}  // namespace rediru
