#pragma once
// The capability API that the service nests under "/api/rovoze": the routes that reuse main-route
// handlers (taken from the one handler table the main routes are built from), the agent-runtime
// routes and grant revocation, all behind the capability request gate, and the challenge route
// without it.
#include <memory>

#include "foundation/http_server.hpp"
#include "rovoze_capability/gate/capability_api.hpp"

namespace rediru {

// The handlers that a main route and its capability twin share, each served as it stands.
struct SharedHandlers {
    fdn::http::Handler get_health;
    fdn::http::Handler get_apps;
    fdn::http::Handler post_zuzod_run;
    fdn::http::Handler cancel_zuzod_run;
    fdn::http::Handler post_workspace_mount;
    fdn::http::Handler list_workspace_mounts;
    fdn::http::Handler post_workspace_lease;
    fdn::http::Handler post_workspace_merge;
    fdn::http::Handler get_lease_diff;
    fdn::http::Handler post_lease_checkpoint;
    fdn::http::Handler post_lease_rollback;
    fdn::http::Handler get_log_sources;
    fdn::http::Handler get_log_tail;
};

// The agent runtime bridge's handlers; a route whose handler is empty answers that the bridge is
// not built yet.
struct AgentRuntimeHandlers {
    fdn::http::Handler plan;
    fdn::http::Handler launch;
    fdn::http::Handler snapshot;
    fdn::http::Handler stop;
    fdn::http::Handler pause;
    fdn::http::Handler resume;
    fdn::http::Handler rerun;
    fdn::http::Handler node_result;
    fdn::http::Handler receipt;
};

fdn::http::Router capability_router(std::shared_ptr<const capability::CapabilityApiContext> ctx,
                                    const SharedHandlers& handlers, const AgentRuntimeHandlers& agent_runtime = {});

}  // namespace rediru
