#pragma once
// The checks by which a debug command (a rerun, a node result) and its answer are judged against
// the bound run's graph: the command's shape, the observation the caller acts on, the nodes of a
// graph, a rerun's overrides and breakpoints, and a node result's detail.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/plan_record.hpp"

namespace rediru::capability {

struct RuntimeDebugCommand {
    std::string schema;
    std::string command_id;
    RuntimeBindingRequest binding;  // the members that name the durable plan
    std::string run_id;
    std::string observed_graph_digest;
    std::string observed_status;
    std::string target_node;  // a rerun's stepId, a node result's nodeId
    std::vector<std::string> breakpoints;
    std::optional<fdn::json::Value> overrides;  // a rerun's, null included; none for a node result
    std::string operation;                      // "rerun" or "node-result"
};

bool debug_request_well_formed(const RuntimeDebugCommand& command);
// The observation is the binding's last authenticated one, and the binding's graph still hashes to
// its digest.
bool debug_observation_matches_binding(const RuntimeDebugCommand& command, const RuntimePlanRecord& binding);
// The first object of the graph's "nodes" whose "id" is `id`.
const fdn::json::Value* find_runtime_graph_node(const fdn::json::Value* graph, std::string_view id);
bool overrides_value_bounded(const fdn::json::Value& value, std::size_t depth);
// Nothing when the rerun's overrides and breakpoints are acceptable; else the refusal.
fdn::Result<> check_rerun_arguments(const RuntimeDebugCommand& command, const fdn::json::Value* graph);
bool node_result_answer_matches(const AgentRuntimeEnvelope& answer, std::string_view node_id, std::string_view run_id);

}  // namespace rediru::capability
