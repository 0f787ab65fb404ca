#include "rovoze_capability/plan_codecs/plan_record.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RuntimePlanRecord> deserialize_runtime_plan_record(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, kRuntimePlanRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_runtime_plan_record(fdn::json::Writer& w, const RuntimePlanRecord& r) {
    auto optional_text = [&w](std::string_view name, const std::optional<std::string>& s) {
        if (s) w.member(name, *s);
    };
    w.begin_object();
    w.member("schema", r.schema);
    w.member("planKey", r.plan_key);
    w.member("lineageKey", r.lineage_key);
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
    w.member("planDigest", r.plan_digest);
    w.member("execDigest", r.exec_digest);
    w.member("bundleSha256", r.bundle_sha256);
    w.member("appId", r.app_id);
    serialize_permission_ceiling_member(w, r.permission_ceiling);
    w.member("permissionDigest", r.permission_digest);
    w.member("planCommandId", r.plan_command_id);
    w.member("bundleFile", r.bundle_file);
    w.member("status", r.status);
    if (r.runtime_graph) w.member("runtimeGraph", *r.runtime_graph);
    w.member("graphDigest", r.graph_digest);
    optional_text("instanceId", r.instance_id);
    optional_text("runId", r.run_id);
    optional_text("pendingOperation", r.pending_operation);
    optional_text("pendingCommandId", r.pending_command_id);
    optional_text("pendingObservedGraphDigest", r.pending_observed_graph_digest);
    optional_text("pendingObservedStatus", r.pending_observed_status);
    optional_text("pendingTargetNodeId", r.pending_target_node_id);
    optional_text("pendingPreviousRunId", r.pending_previous_run_id);
    w.member("updatedAt", r.updated_at);
    w.end_object();
}

}  // namespace rediru::capability
