/*
 * Builds the capability API's route table on two routers. The first holds the gated routes and is
 * wrapped in the capability guard; the second holds only the challenge route and is merged in
 * afterwards. Handlers shared with the main routes go in as given, while an empty agent-runtime
 * handler is replaced by one that answers 501. The gated paths also appear in kScopeRows in
 * gate_checks.cpp, so a path renamed here must be renamed there too, or scope_permits_route finds
 * no row for it.
 */
#include "rovoze_capability/gate/capability_router.hpp"

#include "service_core/replies.hpp"

namespace rediru {

namespace {

using fdn::http::Handler;
using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;

// A bridge route assembled without its handler still passes the gate and answers 501 in the
// capability error form, so callers learn that the route is missing rather than meeting a 404.
Handler agent_runtime_not_built() {
    return [](Request& req) -> Task<Response> {
        co_return capability_error_reply(fdn::Error(req.method + " " + req.path +
                                                        " is not available yet: the agent runtime bridge is not built "
                                                        "into this re-diru",
                                                    501, "CAPABILITY_API_UNAVAILABLE"));
    };
}

}  // namespace

fdn::http::Router capability_router(std::shared_ptr<const capability::CapabilityApiContext> ctx,
                                    const SharedHandlers& h, const AgentRuntimeHandlers& agent_runtime) {
    const Handler agent = agent_runtime_not_built();
    // Picks the given handler when it is set and the 501 handler otherwise, returning a copy. The
    // capture by reference is enough because the lambda is used only inside this function.
    auto built = [&agent](const Handler& handler) { return handler ? handler : agent; };
    fdn::http::Router r;
    r.get("/health", h.get_health);
    r.get("/apps", h.get_apps);
    r.post("/zuzod/:app_id/run", h.post_zuzod_run);
    r.post("/zuzod/:app_id/runs/:run_id/cancel", h.cancel_zuzod_run);
    r.post("/agent-runtime/plan", built(agent_runtime.plan));
    r.post("/agent-runtime/launch", built(agent_runtime.launch));
    r.get("/agent-runtime/instances/:instance_id/snapshot", built(agent_runtime.snapshot));
    r.post("/agent-runtime/instances/:instance_id/pause", built(agent_runtime.pause));
    r.post("/agent-runtime/instances/:instance_id/resume", built(agent_runtime.resume));
    r.post("/agent-runtime/instances/:instance_id/stop", built(agent_runtime.stop));
    r.post("/agent-runtime/instances/:instance_id/rerun", built(agent_runtime.rerun));
    r.post("/agent-runtime/instances/:instance_id/node-result", built(agent_runtime.node_result));
    r.get("/agent-runtime/commands/:command_id/receipt", built(agent_runtime.receipt));
    r.post("/workspace/mounts", h.post_workspace_mount);
    r.get("/workspace/mounts", h.list_workspace_mounts);
    r.post("/workspace/mounts/:mount_id/leases", h.post_workspace_lease);
    r.post("/workspace/mounts/:mount_id/merge", h.post_workspace_merge);
    r.get("/workspace/leases/:lease_id/diff", h.get_lease_diff);
    r.post("/workspace/leases/:lease_id/checkpoint", h.post_lease_checkpoint);
    r.post("/workspace/leases/:lease_id/rollback", h.post_lease_rollback);
    r.get("/logs/sources", h.get_log_sources);
    r.get("/logs/tail", h.get_log_tail);
    r.post("/capability-grants/:grant_id/revoke", capability::revoke_capability_grant(ctx));
    // The gate bounds the body itself (16 MiB); each handler's own reader keeps its smaller bound.
    r.route_layer(capability::capability_guard(ctx));

    // The challenge route gets a router of its own and is merged only after route_layer has run,
    // which leaves it outside the guard. Registering it on r above that call would demand a signed
    // capability from a caller who is still asking for a challenge.
    fdn::http::Router challenges;
    challenges.post("/capability/challenges", capability::issue_challenge(ctx));
    r.merge(std::move(challenges));
    return r;
}

}  // namespace rediru
