#include "main/routes.hpp"

#include "main/body_extraction.hpp"
#include "main/identity_route.hpp"
#include "main/loopback_guard.hpp"
#include "main/replies.hpp"
#include "rovoze_capability/gate/capability_router.hpp"
#include "workspace/routes.hpp"

namespace rediru {

namespace {

using fdn::http::Handler;
using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;

using StateHandler = Task<Response> (*)(BaseState, Request&);

// Each request gets its own copy of the state.
Handler with_state(const BaseState& state, StateHandler handler) {
    return [state, handler](Request& req) { return handler(state, req); };
}

// A route whose subsystem is not part of this build yet: 501 in the plain error form.
Handler not_built(std::string what) {
    return [what = std::move(what)](Request& req) -> Task<Response> {
        co_return json_error(501, req.method + " " + req.path + " is not available yet: " + what +
                                      " is not built into this re-diru");
    };
}

// The same for a route that takes a body record: the body is read first, as the built handler will.
template <class R>
Handler unbuilt_body(std::string what) {
    return with_json_body<R>([inner = not_built(std::move(what))](Request& req, R) { return inner(req); });
}
template <class R>
Handler unbuilt_optional_body(std::string what) {
    return with_optional_json_body<R>(
        [inner = not_built(std::move(what))](Request& req, std::optional<R>) { return inner(req); });
}

}  // namespace

fdn::http::Router build_router(const BaseState& state) {
    const std::string catalog = "the app catalog";
    const std::string runs = "the run supervisor";
    const std::string workspace = "the workspace lease manager";

    fdn::http::Router r;
    r.get("/", with_state(state, get_ui_page));                                         // 1
    r.get("/api/health", with_state(state, get_health));                                // 2
    r.get("/api/auth/rovoze/me", get_rovoze_session);                                   // 3
    r.get("/api/apps", not_built(catalog));                                             // 4
    r.post("/api/zuzod/install", not_built(catalog), {.body_limit = kBundleUploadLimit});  // 5
    r.get("/api/factory/summary", not_built(catalog));                                  // 6
    r.post("/api/zuzod/:app_id/run", unbuilt_optional_body<RunRequest>(runs));          // 7
    r.get("/api/zuzod/:app_id/runs", not_built(runs));                                  // 8
    r.get("/api/zuzod/:app_id/runs/:run_id", not_built(runs));                          // 9
    r.post("/api/zuzod/:app_id/runs/:run_id/cancel", not_built(runs));                  // 10
    r.get("/api/workspace/mounts", with_state(state, list_workspace_mounts_route));     // 11
    r.post("/api/workspace/mounts", with_state(state, create_workspace_mount_route));   // 11
    r.post("/api/workspace/mounts/:mount_id/leases", with_state(state, acquire_workspace_lease_route));  // 12
    r.post("/api/workspace/mounts/:mount_id/merge", unbuilt_body<MergeRequest>(workspace));  // 13
    r.get("/api/workspace/mounts/:mount_id/snapshots", not_built(workspace));           // 14
    r.get("/api/workspace/leases/:lease_id/diff", not_built(workspace));                // 15
    r.post("/api/workspace/leases/:lease_id/release", with_state(state, release_workspace_lease_route));  // 16
    r.post("/api/workspace/leases/:lease_id/checkpoint", unbuilt_body<CheckpointRequest>(workspace));  // 17
    r.post("/api/workspace/leases/:lease_id/rollback", unbuilt_body<RollbackRequest>(workspace));  // 18
    r.post("/api/services/:id/start", not_built(catalog));                              // 19
    r.post("/api/curation/zuzod/archive", unbuilt_body<CurationRequest>(catalog));      // 20
    r.post("/api/curation/zuzod/restore", unbuilt_body<CurationRequest>(catalog));      // 21
    r.get("/api/curation/zuzod/archived", not_built(catalog));                          // 22
    r.get("/api/logs/sources", not_built("the log browser"));                           // 23
    r.get("/api/logs/tail", not_built("the log browser"));                              // 24
    r.nest("/api/rovoze", capability_router(state));
    r.layer(loopback_guard());
    return r;
}

}  // namespace rediru
