#pragma once
// The exact scope a capability grant id was first authorized for. A later request that presents
// the same grant id with another scope is refused; revocations keep a copy.
#include <map>
#include <string>
#include <type_traits>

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

constexpr const auto& json_table(std::type_identity<GrantScopeRecord>) { return kGrantScopeRecord; }

using GrantScopeMap = std::map<std::string, GrantScopeRecord>;

// All nine texts in declared order, empty ones included, when written (fdn::json::serialize).
inline fdn::json::ParseResult<GrantScopeRecord> deserialize_grant_scope_record(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<GrantScopeRecord>(text, fdn::json::stored_document(input));
}

}  // namespace rediru::capability
