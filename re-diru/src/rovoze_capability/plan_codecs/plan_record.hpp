#pragma once
// The durable plan of one agent app, kept in the authority state file under `runtimePlans`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "rovoze_capability/model/permission_ceiling.hpp"

namespace rediru::capability {

inline constexpr std::string_view kRuntimePlanSchema = "re-diru.rovoze-agent-runtime-plan.v1";

struct RuntimePlanRecord {
    std::string schema;
    std::string plan_key;
    std::string lineage_key;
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
    std::string plan_digest;
    std::string exec_digest;
    std::string bundle_sha256;
    std::string app_id;
    RuntimePermissionCeiling permission_ceiling;
    std::string permission_digest;
    std::string plan_command_id;  // empty when stored without one
    std::string bundle_file;
    std::string status;
    std::optional<fdn::json::Value> runtime_graph;
    std::string graph_digest;  // empty when stored without one
    std::optional<std::string> instance_id;
    std::optional<std::string> run_id;
    std::optional<std::string> pending_operation;
    std::optional<std::string> pending_command_id;
    std::optional<std::string> pending_observed_graph_digest;
    std::optional<std::string> pending_observed_status;
    std::optional<std::string> pending_target_node_id;
    std::optional<std::string> pending_previous_run_id;
    std::string updated_at;
    friend bool operator==(const RuntimePlanRecord&, const RuntimePlanRecord&) = default;
};

// Members in declared order; `runtimeGraph` and the eight optional texts only when they hold a
// value (never null); `planCommandId` and `graphDigest` always, empty included.
void serialize_runtime_plan_record(fdn::json::Writer& w, const RuntimePlanRecord& record);

}  // namespace rediru::capability
