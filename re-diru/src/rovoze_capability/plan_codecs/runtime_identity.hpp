#pragma once
// What binds an agent-app plan to one runtime: the scope of the capability that authorised it, the
// device, worker node and workspace mount it runs on, the runtime generation and the flow. The plan
// intent and the plan record carry these fourteen members inline, in this order, with the same
// values (the record takes them over from its intent).
#include <cstdint>
#include <string>

#include "foundation/json_record.hpp"

namespace rediru::capability {

struct RuntimeIdentity {
    std::string tenant_id;
    std::string account_id;
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string device_id;
    std::string worker_node_id;
    std::string workspace_mount_id;
    std::string workspace_root;
    std::string workspace_root_digest;
    std::uint64_t runtime_generation = 0;
    std::string flow_ref;
    std::string version;
    std::string source_digest;
    friend bool operator==(const RuntimeIdentity&, const RuntimeIdentity&) = default;
};

// Every member required, as text except `runtimeGeneration` (u64).
inline constexpr auto kRuntimeIdentity = [] {
    using fdn::json::member;
    using P = RuntimeIdentity;
    return fdn::json::part<P>(
        member<&P::tenant_id>("tenantId"), member<&P::account_id>("accountId"), member<&P::project_id>("projectId"),
        member<&P::task_id>("taskId"), member<&P::workspace_id>("workspaceId"), member<&P::device_id>("deviceId"),
        member<&P::worker_node_id>("workerNodeId"), member<&P::workspace_mount_id>("workspaceMountId"),
        member<&P::workspace_root>("workspaceRoot"), member<&P::workspace_root_digest>("workspaceRootDigest"),
        member<&P::runtime_generation>("runtimeGeneration"), member<&P::flow_ref>("flowRef"),
        member<&P::version>("version"), member<&P::source_digest>("sourceDigest"));
}();

}  // namespace rediru::capability
