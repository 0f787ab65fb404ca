#pragma once
// What ties a command to the durable plan it acts on: the exact binding a request must name, the
// comparisons of a runtime answer with the stored plan record, the record's pending command and
// observed run, and the facade paths that carry an instance or command id.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "agent_runtime/facade_config.hpp"
#include "rovoze_capability/gate/verified_context.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/command_tombstone.hpp"
#include "rovoze_capability/state/authority.hpp"

namespace rediru::capability {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "done", "error", "failed", "stopped", "canceled", "completed", "cancelled", "succeeded" and
// "delivered", byte for byte; every other status is a live run's.
bool is_terminal_run_status(std::string_view status);

// appId, runId (empty without a run), flowRef, version, planDigest, execDigest, bundleSha256,
// workspaceRootDigest, permissionDigest: what binds a facade snapshot query to the plan.
QueryPairs plan_snapshot_query_pairs(const RuntimePlanRecord& record);
void clear_pending_command(RuntimePlanRecord& record);
// The answer names the record's flow, plan, bundle and app; a workspace root digest, instance or run
// it states must be the record's.
bool envelope_binds_plan(const AgentRuntimeEnvelope& envelope, const RuntimePlanRecord& record);
// As above without looking at the run, but the workspace root digest is required, and the instance
// must be `instance_id` when one is given.
bool envelope_binds_plan_strict(const AgentRuntimeEnvelope& envelope, const RuntimePlanRecord& record,
                                const std::optional<std::string>& instance_id);
// Status ("unknown" when the answer has none), graph, graph digest and time from the answer.
void apply_runtime_observation(RuntimePlanRecord& record, const AgentRuntimeEnvelope& envelope);
bool same_plan_binding(const RuntimePlanRecord& a, const RuntimePlanRecord& b);
bool tombstone_matches_command(const RuntimeCommandTombstone& tombstone, std::string_view operation,
                               std::string_view command_id, const RuntimePlanRecord& record);
// Whether the record still carries `command_id` as its pending `operation`.
bool carries_pending(const RuntimePlanRecord& record, std::string_view operation, std::string_view command_id);

// An instance or command id as one path segment: every byte but A-Z a-z 0-9 "-" "." "_" "~"
// percent-encoded, so no id can steer the facade's request line or route.
std::string facade_path_segment(std::string_view id);
std::string facade_snapshot_path(std::string_view instance_id, const QueryPairs& pairs);
// `prefix` followed by the plan key's ASCII letters, digits and "_": the id of a snapshot the bridge
// asks for on its own ("cmd_occupancy_", "cmd_observation_").
std::string derived_command_id(std::string_view prefix, std::string_view plan_key);

// The twelve members by which a request names its durable plan.
struct RuntimeBindingRequest {
    RuntimeLineageBinding lineage;
    RuntimePlanOutputs outputs;
    std::string permission_digest;
};

// What planning made of the record's flow, as a request names it.
RuntimePlanOutputs plan_outputs_of(const RuntimePlanRecord& record);

template <class R>
RuntimeBindingRequest binding_request_of(const R& r) {
    return {r.lineage, r.outputs, r.permission_digest};
}

// The command id and, from the stored record, the app, bundle, digests, flow, version and workspace
// root digest: what every command on a bound plan tells the facade of it, and every result repeats.
fdn::json::Value plan_binding_members(const RuntimePlanRecord& record, std::string_view command_id);
// As above, with the instance a command on a launched plan acts on and the record's run (null
// when none).
fdn::json::Value facade_instance_command_body(const RuntimePlanRecord& record, std::string_view command_id,
                                              std::string_view instance_id);

// A copy of the stored plan record the request names exactly, for the current generation of its
// lineage; or the refusal. Changes nothing.
fdn::http::Task<fdn::Result<RuntimePlanRecord>> check_runtime_binding(const CapabilityAuthority& authority,
                                                                      const RuntimeFacadeConfig& facade,
                                                                      const VerifiedCapabilityContext& context,
                                                                      const RuntimeBindingRequest& request);

}  // namespace rediru::capability
