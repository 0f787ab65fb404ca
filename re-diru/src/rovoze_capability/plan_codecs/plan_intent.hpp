#pragma once
// Written before a plan command leaves for the runtime, so a lost outcome is reconciled against
// exactly what was sent and never sent twice. Kept under `runtimePlanIntents` by plan key.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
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

// All 21 members in declared order.
void serialize_runtime_plan_intent(fdn::json::Writer& w, const RuntimePlanIntent& intent);

}  // namespace rediru::capability
