#pragma once
// The exact scope a capability grant id was first authorized for. A later request that presents
// the same grant id with another scope is refused; revocations keep a copy.
#include <map>
#include <string>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"

namespace rediru::capability {

struct GrantScopeRecord {
    std::string tenant_id;
    std::string account_id;  // empty when stored without one
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string workspace_lease_id;
    std::string stable_lease_key;
    std::string action;
    std::string tool_host_id;
    friend bool operator==(const GrantScopeRecord&, const GrantScopeRecord&) = default;
};

// Lenient (stored by the authority itself); only `accountId` may be missing.
inline constexpr auto kGrantScopeRecord = fdn::json::record<GrantScopeRecord>(
    "GrantScopeRecord", fdn::json::Lenient, fdn::json::member<&GrantScopeRecord::tenant_id>("tenantId"),
    fdn::json::member<&GrantScopeRecord::account_id>("accountId").defaulted(),
    fdn::json::member<&GrantScopeRecord::project_id>("projectId"),
    fdn::json::member<&GrantScopeRecord::task_id>("taskId"),
    fdn::json::member<&GrantScopeRecord::workspace_id>("workspaceId"),
    fdn::json::member<&GrantScopeRecord::workspace_lease_id>("workspaceLeaseId"),
    fdn::json::member<&GrantScopeRecord::stable_lease_key>("stableLeaseKey"),
    fdn::json::member<&GrantScopeRecord::action>("action"),
    fdn::json::member<&GrantScopeRecord::tool_host_id>("toolHostId"));

using GrantScopeMap = std::map<std::string, GrantScopeRecord>;

fdn::json::ParseResult<GrantScopeRecord> deserialize_grant_scope_record(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text);

// All nine texts in declared order, empty ones included.
void serialize_grant_scope_record(fdn::json::Writer& w, const GrantScopeRecord& record);
void write_grant_scopes(fdn::json::Writer& w, const GrantScopeMap& scopes);

}  // namespace rediru::capability
