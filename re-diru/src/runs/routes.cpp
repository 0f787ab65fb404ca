#include "runs/routes.hpp"

#include "runs/launch.hpp"
#include "service_core/route.hpp"

namespace rediru {

fdn::http::Task<fdn::http::Response> post_zuzod_run_route(RunsContext& ctx, fdn::http::Request& req) {
    std::string app_id(req.param("app_id"));
    auto request = co_await read_optional_body(req, kRunRequest);
    co_return co_await start_zuzod_run(ctx, std::move(app_id), std::move(request));
}

}  // namespace rediru
