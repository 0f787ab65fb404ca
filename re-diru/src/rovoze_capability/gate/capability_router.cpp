#include "rovoze_capability/gate/capability_router.hpp"

#include "service_core/replies.hpp"

namespace rediru {

namespace {

using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;

// PLACEHOLDER until the capability request gate lands: every route of the capability API answers
// 501 in the capability error form, so callers learn that the API is missing rather than meeting
// 404s.
Task<Response> unavailable(Request&) {
    co_return capability_error_reply(
        fdn::Error("the capability API is not built into this re-diru yet", 501, "CAPABILITY_API_UNAVAILABLE"));
}

}  // namespace

fdn::http::Router capability_router() {
    static constexpr std::pair<const char*, const char*> kRoutes[] = {
        {"GET", "/health"},
        {"GET", "/apps"},
        {"POST", "/zuzod/:app_id/run"},
        {"POST", "/zuzod/:app_id/runs/:run_id/cancel"},
        {"POST", "/agent-runtime/plan"},
        {"POST", "/agent-runtime/launch"},
        {"GET", "/agent-runtime/instances/:instance_id/snapshot"},
        {"POST", "/agent-runtime/instances/:instance_id/pause"},
        {"POST", "/agent-runtime/instances/:instance_id/resume"},
        {"POST", "/agent-runtime/instances/:instance_id/stop"},
        {"POST", "/agent-runtime/instances/:instance_id/rerun"},
        {"POST", "/agent-runtime/instances/:instance_id/node-result"},
        {"GET", "/agent-runtime/commands/:command_id/receipt"},
        {"POST", "/workspace/mounts"},
        {"GET", "/workspace/mounts"},
        {"POST", "/workspace/mounts/:mount_id/leases"},
        {"POST", "/workspace/mounts/:mount_id/merge"},
        {"GET", "/workspace/leases/:lease_id/diff"},
        {"POST", "/workspace/leases/:lease_id/checkpoint"},
        {"POST", "/workspace/leases/:lease_id/rollback"},
        {"GET", "/logs/sources"},
        {"GET", "/logs/tail"},
        {"POST", "/capability-grants/:grant_id/revoke"},
        {"POST", "/capability/challenges"},
    };
    fdn::http::Router r;
    for (auto [method, path] : kRoutes) r.route(method, path, unavailable);
    return r;
}

}  // namespace rediru
