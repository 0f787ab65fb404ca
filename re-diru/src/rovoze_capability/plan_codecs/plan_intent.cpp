#include "rovoze_capability/plan_codecs/plan_intent.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RuntimePlanIntent> deserialize_runtime_plan_intent(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, kRuntimePlanIntent, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_runtime_plan_intent(fdn::json::Writer& w, const RuntimePlanIntent& r) {
    w.begin_object();
    w.member("schema", r.schema);
    w.member("planKey", r.plan_key);
    w.member("lineageKey", r.lineage_key);
    w.member("commandId", r.command_id);
    w.member("tenantId", r.tenant_id);
    w.member("accountId", r.account_id);
    w.member("projectId", r.project_id);
    w.member("taskId", r.task_id);
    w.member("workspaceId", r.workspace_id);
    w.member("deviceId", r.device_id);
    w.member("workerNodeId", r.worker_node_id);
    w.member("workspaceMountId", r.workspace_mount_id);
    w.member("workspaceRoot", r.workspace_root);
    w.member("workspaceRootDigest", r.workspace_root_digest);
    w.member("runtimeGeneration", r.runtime_generation);
    w.member("flowRef", r.flow_ref);
    w.member("version", r.version);
    w.member("sourceDigest", r.source_digest);
    serialize_permission_ceiling_member(w, r.permission_ceiling);
    w.member("permissionDigest", r.permission_digest);
    w.member("updatedAt", r.updated_at);
    w.end_object();
}

}  // namespace rediru::capability
