#pragma once
// Written before a plan command leaves for the runtime, so a lost outcome is reconciled against
// exactly what was sent and never sent twice. Kept under `runtimePlanIntents` by plan key.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/permission_ceiling.hpp"

namespace rediru::capability {

inline constexpr std::string_view kRuntimePlanIntentSchema = "re-diru.rovoze-agent-runtime-plan-intent.v1";

struct RuntimePlanIntent {
    std::string schema;
    std::string plan_key;
    std::string lineage_key;
    std::string command_id;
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
    RuntimePermissionCeiling permission_ceiling;
    std::string permission_digest;
    std::string updated_at;
    friend bool operator==(const RuntimePlanIntent&, const RuntimePlanIntent&) = default;
};

// Lenient towards members it does not know; every one of its own members is required.
inline constexpr auto kRuntimePlanIntent = [] {
    using fdn::json::member;
    using R = RuntimePlanIntent;
    return fdn::json::record<R>(
        "RuntimePlanIntent", fdn::json::Lenient, member<&R::schema>("schema"), member<&R::plan_key>("planKey"),
        member<&R::lineage_key>("lineageKey"), member<&R::command_id>("commandId"), member<&R::tenant_id>("tenantId"),
        member<&R::account_id>("accountId"), member<&R::project_id>("projectId"), member<&R::task_id>("taskId"),
        member<&R::workspace_id>("workspaceId"), member<&R::device_id>("deviceId"),
        member<&R::worker_node_id>("workerNodeId"), member<&R::workspace_mount_id>("workspaceMountId"),
        member<&R::workspace_root>("workspaceRoot"), member<&R::workspace_root_digest>("workspaceRootDigest"),
        member<&R::runtime_generation>("runtimeGeneration"), member<&R::flow_ref>("flowRef"),
        member<&R::version>("version"), member<&R::source_digest>("sourceDigest"),
        member<&R::permission_ceiling>("permissionCeiling", kRuntimePermissionCeilingRecord),
        member<&R::permission_digest>("permissionDigest"), member<&R::updated_at>("updatedAt"));
}();

fdn::json::ParseResult<RuntimePlanIntent> deserialize_runtime_plan_intent(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text);

// All 21 members in declared order.
void serialize_runtime_plan_intent(fdn::json::Writer& w, const RuntimePlanIntent& intent);

}  // namespace rediru::capability
