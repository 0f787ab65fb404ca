#pragma once
// Cancelling a supervised run: the run's supervisor gets the cancel signal, and the reply waits a
// bounded time for the supervisor to finish the run (it kills, records and releases; the cancel
// itself never touches the process or the run folder), so that it usually carries the final record.
#include <string>

#include "foundation/http_server.hpp"
#include "runs/context.hpp"

namespace rediru {

// 200 {"ok","run","runId","status"} once the run left the table ({"ok","runId","status"} when its
// app is gone by then); 202 "cancelling" with a note when the deadline passed first; 400 "bad
// runId"; 404 when the run is not supervised or belongs to another app.
fdn::http::Task<fdn::http::Response> cancel_zuzod_run(RunsContext& ctx, std::string app_id, std::string run_id);

}  // namespace rediru
