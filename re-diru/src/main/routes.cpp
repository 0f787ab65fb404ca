#include "main/routes.hpp"

#include "catalog/routes.hpp"
#include "identity/routes.hpp"
#include "main/pages.hpp"
#include "rovoze_capability/gate/capability_router.hpp"
#include "service_core/loopback_guard.hpp"
#include "service_core/replies.hpp"
#include "service_core/request_records.hpp"
#include "service_core/route.hpp"
#include "workspace/routes.hpp"

namespace rediru {

namespace {

using fdn::http::Handler;
using fdn::http::Request;
using fdn::http::Response;
using fdn::http::Task;

// A route whose subsystem is not part of this build yet: 501 in the plain error form.
Handler not_built(std::string what) {
    return [what = std::move(what)](Request& req) -> Task<Response> {
        co_return error_reply(fdn::Error(
            req.method + " " + req.path + " is not available yet: " + what + " is not built into this re-diru", 501));
    };
}

// The same for a route that takes a body record: the body is read first, as the built handler will.
template <class R, std::size_t N>
Handler unbuilt_body(const fdn::json::Record<R, N>& table, std::string what) {
    return [&table, inner = not_built(std::move(what))](Request& req) -> Task<Response> {
        auto body = co_await read_body(req, table);
        if (!body) co_return fdn::http::body_rejection(body.error());
        co_return co_await inner(req);
    };
}
// A body that cannot be read is no body at all there.
template <class R, std::size_t N>
Handler unbuilt_optional_body(const fdn::json::Record<R, N>& table, std::string what) {
    return [&table, inner = not_built(std::move(what))](Request& req) -> Task<Response> {
        (void)co_await read_optional_body(req, table);
        co_return co_await inner(req);
    };
}

}  // namespace

fdn::http::Router build_router(const ServiceParts& parts) {
    const std::string runs = "the run supervisor";
    const auto& ws = parts.workspace;
    const auto& apps = parts.catalog;

    fdn::http::Router r;
    r.get("/", bind_context(parts.pages, get_ui_page));                                       // 1
    r.get("/api/health", get_health);                                                        // 2
    r.get("/api/auth/rovoze/me", bind_context(parts.identity, get_rovoze_session));          // 3
    r.get("/api/apps", bind_context(apps, get_apps_route));                                  // 4
    r.post("/api/zuzod/install", bind_context(apps, post_zuzod_install_route),
           {.body_limit = kBundleUploadLimit});                                              // 5
    r.get("/api/factory/summary", bind_context(apps, get_factory_summary_route));            // 6
    r.post("/api/zuzod/:app_id/run", unbuilt_optional_body(kRunRequest, runs));              // 7
    r.get("/api/zuzod/:app_id/runs", not_built(runs));                                       // 8
    r.get("/api/zuzod/:app_id/runs/:run_id", not_built(runs));                               // 9
    r.post("/api/zuzod/:app_id/runs/:run_id/cancel", not_built(runs));                       // 10
    r.get("/api/workspace/mounts", bind_context(ws, list_workspace_mounts_route));           // 11
    r.post("/api/workspace/mounts", bind_context(ws, create_workspace_mount_route));         // 11
    r.post("/api/workspace/mounts/:mount_id/leases", bind_context(ws, acquire_workspace_lease_route));  // 12
    r.post("/api/workspace/mounts/:mount_id/merge", bind_context(ws, post_mount_merge));                // 13
    r.get("/api/workspace/mounts/:mount_id/snapshots", bind_context(ws, get_mount_snapshots));          // 14
    r.get("/api/workspace/leases/:lease_id/diff", bind_context(ws, get_lease_diff));                    // 15
    r.post("/api/workspace/leases/:lease_id/release", bind_context(ws, release_workspace_lease_route));  // 16
    r.post("/api/workspace/leases/:lease_id/checkpoint", bind_context(ws, post_lease_checkpoint));      // 17
    r.post("/api/workspace/leases/:lease_id/rollback", bind_context(ws, post_lease_rollback));          // 18
    r.post("/api/services/:id/start", bind_context(apps, start_registry_service_route));     // 19
    r.post("/api/curation/zuzod/archive", bind_context(apps, post_curation_archive_route));   // 20
    r.post("/api/curation/zuzod/restore", bind_context(apps, restore_catalog_apps_route));   // 21
    r.get("/api/curation/zuzod/archived", bind_context(apps, list_archived_apps_route));     // 22
    r.get("/api/logs/sources", not_built("the log browser"));                                // 23
    r.get("/api/logs/tail", not_built("the log browser"));                                   // 24
    r.nest("/api/rovoze", capability_router());
    r.layer(loopback_guard());
    return r;
}

}  // namespace rediru
