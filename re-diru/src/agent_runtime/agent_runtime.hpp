#pragma once
// The agent runtime bridge: the signed routes through which the Rovoze cloud plans agent apps on
// the local runtime. Each handler checks the request against what the gate proved, writes its
// durable intent before it sends anything, sends one request to the facade, and settles the intent
// only on the facade's exact receipt; an outcome it cannot prove is answered indeterminate and left
// pending for the receipt route, never sent again.
#include <cstdint>
#include <memory>

#include "foundation/http_server.hpp"
#include "agent_runtime/facade_config.hpp"
#include "rovoze_capability/gate/capability_api.hpp"
#include "workspace/context.hpp"

namespace rediru::capability {

struct AgentRuntimeContext {
    std::shared_ptr<const CapabilityApiContext> api;  // the authority and the clock
    std::shared_ptr<const RuntimeFacadeConfig> facade;
    std::shared_ptr<WorkspaceContext> workspace;
    std::shared_ptr<const CanonicalApplyRecheck> recheck;
    std::uint16_t own_port = 0;  // this service's, which a planned app may never reach
};

// POST /agent-runtime/plan.
fdn::http::Handler plan_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
// POST /agent-runtime/launch.
fdn::http::Handler launch_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
// POST /agent-runtime/instances/:instance_id/stop, /pause and /resume.
fdn::http::Handler stop_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
fdn::http::Handler pause_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
fdn::http::Handler resume_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
// POST /agent-runtime/instances/:instance_id/rerun and /node-result.
fdn::http::Handler rerun_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
fdn::http::Handler node_result_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
// GET /agent-runtime/instances/:instance_id/snapshot.
fdn::http::Handler snapshot_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);
// GET /agent-runtime/commands/:command_id/receipt.
fdn::http::Handler receipt_agent_runtime(std::shared_ptr<const AgentRuntimeContext> ctx);

}  // namespace rediru::capability
