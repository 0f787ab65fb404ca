#pragma once
// The launch of a run: find the app, make the run folder, take the workspace lease, write the first
// record, start the runner and hand it to its supervisor; the reply comes at once, without waiting
// for the runner.
#include <optional>
#include <string>

#include "foundation/http_server.hpp"
#include "runs/context.hpp"
#include "service_core/request_records.hpp"

namespace rediru {

fdn::http::Task<fdn::http::Response> start_zuzod_run(RunsContext& ctx, std::string app_id,
                                                     std::optional<RunRequest> request);

}  // namespace rediru
