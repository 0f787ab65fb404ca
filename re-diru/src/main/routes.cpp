/*
 * Wires route functions to URL paths and returns the finished router. bind_context ties a function
 * to the part of ServiceParts it works on. Handlers that the capability API also serves are
 * gathered in shared first, then used both for the main routes and by capability_router, so the
 * two cannot drift apart. run_service calls this once, after assembly, and gives the server the
 * result as a const router.
 */
#include "main/routes.hpp"

#include "catalog/routes.hpp"
#include "identity/routes.hpp"
#include "main/pages.hpp"
#include "rovoze_capability/gate/capability_router.hpp"
#include "runs/routes.hpp"
#include "service_core/loopback_guard.hpp"
#include "service_core/replies.hpp"
#include "service_core/request_records.hpp"
#include "service_core/route.hpp"
#include "workspace/routes.hpp"

namespace rediru {

// The contexts have to outlive the handlers bound to them: run_service declares its parts before
// the router and the server, so they are destroyed after both.
fdn::http::Router build_router(const ServiceParts& parts) {
    const auto& ws = parts.workspace;
    const auto& apps = parts.catalog;

    // One handler per route that has a capability twin: the main route and the twin serve the same
    // handler.
    const SharedHandlers shared{
        .get_health = get_health,
        .get_apps = bind_context(apps, get_apps_route),
        .post_zuzod_run = bind_context(parts.runs, post_zuzod_run_route),
        .cancel_zuzod_run = bind_context(parts.runs, cancel_zuzod_run_route),
        .post_workspace_mount = bind_context(ws, create_workspace_mount_route),
        .list_workspace_mounts = bind_context(ws, list_workspace_mounts_route),
        .post_workspace_lease = bind_context(ws, acquire_workspace_lease_route),
        .post_workspace_merge = bind_context(ws, post_mount_merge),
        .get_lease_diff = bind_context(ws, get_lease_diff),
        .post_lease_checkpoint = bind_context(ws, post_lease_checkpoint),
        .post_lease_rollback = bind_context(ws, post_lease_rollback),
        .get_log_sources = bind_context(parts.runs, get_log_sources_route),
        .get_log_tail = bind_context(parts.runs, get_log_tail_route),
    };

    // The trailing numbers count paths, not calls: "/api/workspace/mounts" takes GET and POST,
    // both marked 11, so 25 registrations make 24 routes.
    fdn::http::Router r;
    r.get("/", bind_context(parts.pages, get_ui_page));                                       // 1
    // This is the one shared handler with no context bound to it.
    r.get("/api/health", shared.get_health);                                                 // 2
    r.get("/api/auth/rovoze/me", bind_context(parts.identity, get_rovoze_session));          // 3
    r.get("/api/apps", shared.get_apps);                                                     // 4
    // The limit is raised for this route alone: 268,435,456 bytes is 256 MiB, so a 10 MiB bundle
    // passes here though it is over the default of 2 MiB.
    r.post("/api/zuzod/install", bind_context(apps, post_zuzod_install_route),
           {.body_limit = kBundleUploadLimit});                                              // 5
    r.get("/api/factory/summary", bind_context(apps, get_factory_summary_route));            // 6
    // The colon marks a variable segment. An app named "install" does not clash with the install
    // route, since "/api/zuzod/install/run" has one segment more.
    r.post("/api/zuzod/:app_id/run", shared.post_zuzod_run);                                 // 7
    r.get("/api/zuzod/:app_id/runs", bind_context(parts.runs, list_zuzod_runs_route));       // 8
    r.get("/api/zuzod/:app_id/runs/:run_id", bind_context(parts.runs, get_zuzod_run_route)); // 9
    r.post("/api/zuzod/:app_id/runs/:run_id/cancel", shared.cancel_zuzod_run);               // 10
    r.get("/api/workspace/mounts", shared.list_workspace_mounts);                            // 11
    r.post("/api/workspace/mounts", shared.post_workspace_mount);                            // 11
    r.post("/api/workspace/mounts/:mount_id/leases", shared.post_workspace_lease);           // 12
    r.post("/api/workspace/mounts/:mount_id/merge", shared.post_workspace_merge);            // 13
    // Bound in place, as release is below, so capability_router is not handed it; a handler that
    // gains a twin belongs in shared.
    r.get("/api/workspace/mounts/:mount_id/snapshots", bind_context(ws, get_mount_snapshots));          // 14
    // From here to rollback the path names no mount, so the lease id alone has to identify the
    // lease.
    r.get("/api/workspace/leases/:lease_id/diff", shared.get_lease_diff);                    // 15
    r.post("/api/workspace/leases/:lease_id/release", bind_context(ws, release_workspace_lease_route));  // 16
    r.post("/api/workspace/leases/:lease_id/checkpoint", shared.post_lease_checkpoint);      // 17
    r.post("/api/workspace/leases/:lease_id/rollback", shared.post_lease_rollback);          // 18
    // Service starts and the curation routes work on the catalog part, not on parts.runs.
    r.post("/api/services/:id/start", bind_context(apps, start_registry_service_route));     // 19
    r.post("/api/curation/zuzod/archive", bind_context(apps, post_curation_archive_route));   // 20
    r.post("/api/curation/zuzod/restore", bind_context(apps, restore_catalog_apps_route));   // 21
    r.get("/api/curation/zuzod/archived", bind_context(apps, list_archived_apps_route));     // 22
    r.get("/api/logs/sources", shared.get_log_sources);                                      // 23
    r.get("/api/logs/tail", shared.get_log_tail);                                            // 24
    // These handlers have no main route and are reached through the nested API. Designated
    // initialisers must follow the order in which the struct declares its fields.
    const AgentRuntimeHandlers agent_runtime{.plan = capability::plan_agent_runtime(parts.agent_runtime),
                                             .launch = capability::launch_agent_runtime(parts.agent_runtime),
                                             .snapshot = capability::snapshot_agent_runtime(parts.agent_runtime),
                                             .stop = capability::stop_agent_runtime(parts.agent_runtime),
                                             .pause = capability::pause_agent_runtime(parts.agent_runtime),
                                             .resume = capability::resume_agent_runtime(parts.agent_runtime),
                                             .rerun = capability::rerun_agent_runtime(parts.agent_runtime),
                                             .node_result = capability::node_result_agent_runtime(parts.agent_runtime),
                                             .receipt = capability::receipt_agent_runtime(parts.agent_runtime)};
    // The prefix goes in front of the nested paths, so "/x" there answers at "/api/rovoze/x". The
    // session route "/api/auth/rovoze/me" lies outside it.
    r.nest("/api/rovoze", capability_router(parts.capability_api, shared, agent_runtime));
    // Comes after the main routes and the nested API so that the guard covers both; keep new
    // routes above it. It gets the same port that run_service binds on 127.0.0.1.
    r.layer(loopback_guard(parts.port));
    return r;
}

}  // namespace rediru
