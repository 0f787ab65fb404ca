#pragma once
// The domain-separated digests the capability records rest on. Each is SHA-256 over a fixed label
// followed, per part, by one zero byte and the part's bytes; integers take part as unsigned decimal
// text and JSON values as their canonical bytes. Results are 64 lower-case hex characters.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace rediru::capability {

inline constexpr std::string_view kRequestDigestLabel = "rovoze.capability.request.v1";
inline constexpr std::string_view kResourceDigestLabel = "rovoze.capability.resource.v1";
inline constexpr std::string_view kStableLeaseLabel = "rovoze.capability.stable-lease.v1";
inline constexpr std::string_view kResponseDigestLabel = "re-diru.capability.response.v1";
inline constexpr std::string_view kEvidenceDigestLabel = "re-diru.capability.evidence.v1";
inline constexpr std::string_view kPermissionCeilingLabel = "rovoze.agent-app.permission-ceiling.v1";
inline constexpr std::string_view kCommandIdempotencyLabel = "rovoze.agent-runtime.command-idempotency.v2";
inline constexpr std::string_view kLineageKeyLabel = "re-diru.rovoze-agent-runtime-lineage.v1";
inline constexpr std::string_view kPlanKeyLabel = "re-diru.rovoze-agent-runtime-plan-key.v1";
inline constexpr std::string_view kTerminalCommandLabel = "re-diru.rovoze-agent-runtime-terminal-command.v1";
inline constexpr std::string_view kNodeDetailDigestLabel = "lw-agent.rovoze-runtime.node-detail.v1";
inline constexpr std::string_view kGraphDigestLabel = "lw-agent.rovoze-runtime.graph.v1";
inline constexpr std::string_view kRuntimeReceiptDigestLabel = "lw-agent.rovoze-runtime.receipt.v2";

std::string capability_digest(std::string_view label, std::initializer_list<std::string_view> parts);
// The digest of one JSON value: its canonical bytes as the only part.
std::string json_value_digest(std::string_view label, const fdn::json::Value& value);

// `requestDigest`: method as received, path with the "/api/rovoze" prefix and without the query
// ("/" when empty), body bytes as received.
std::string request_digest(std::string_view method, std::string_view path, std::string_view body);
// `resourceDigest` of the resource binding and the execution claim.
std::string resource_digest(std::string_view tenant_id, std::string_view project_id, std::string_view task_id,
                            std::string_view workspace_id, std::string_view action, std::string_view resource_ref);
// The key of a grant scope and of a lease's fencing epoch; the account takes no part.
std::string stable_lease_key(std::string_view tenant_id, std::string_view project_id, std::string_view task_id,
                             std::string_view workspace_id, std::string_view workspace_lease_id);
// `responseDigest` of a receipt: the status as three ASCII digits and the whole body.
std::string response_digest(unsigned status, std::string_view body);
std::string command_idempotency_digest(std::string_view tenant_id, std::string_view task_id,
                                       std::string_view command_id, std::string_view claim_id,
                                       std::uint64_t fencing_epoch);
std::string lineage_key(std::string_view tenant_id, std::string_view project_id, std::string_view task_id,
                        std::string_view workspace_id, std::string_view device_id, std::string_view worker_node_id);
std::string plan_key(std::string_view lineage_key, std::string_view flow_ref, std::string_view version,
                     std::uint64_t runtime_generation);
// The key of a command tombstone in `runtimeCommandTombstones`.
std::string terminal_command_key(std::string_view operation, std::string_view command_id);
// The graph digest of a reply; a reply without a graph digests the JSON null.
std::string runtime_graph_digest(const fdn::json::Value* graph);

}  // namespace rediru::capability
