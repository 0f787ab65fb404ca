#include "rovoze_capability/model/grant_scope.hpp"

namespace rediru::capability {

fdn::json::ParseResult<GrantScopeRecord> deserialize_grant_scope_record(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, kGrantScopeRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_grant_scope_record(fdn::json::Writer& w, const GrantScopeRecord& r) {
    w.begin_object();
    w.member("tenantId", r.tenant_id);
    w.member("accountId", r.account_id);
    w.member("projectId", r.project_id);
    w.member("taskId", r.task_id);
    w.member("workspaceId", r.workspace_id);
    w.member("workspaceLeaseId", r.workspace_lease_id);
    w.member("stableLeaseKey", r.stable_lease_key);
    w.member("action", r.action);
    w.member("toolHostId", r.tool_host_id);
    w.end_object();
}

void write_grant_scopes(fdn::json::Writer& w, const GrantScopeMap& scopes) {
    w.begin_object();
    for (const auto& [grant_id, scope] : scopes) {
        w.key(grant_id);
        serialize_grant_scope_record(w, scope);
    }
    w.end_object();
}

}  // namespace rediru::capability
