#pragma once
// The exact scope a capability grant id was first authorized for. A later request that presents
// the same grant id with another scope is refused; revocations keep a copy.
#include <map>
#include <string>

#include "foundation/json.hpp"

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

using GrantScopeMap = std::map<std::string, GrantScopeRecord, std::less<>>;

// All nine texts in declared order, empty ones included.
void serialize_grant_scope_record(fdn::json::Writer& w, const GrantScopeRecord& record);
void write_grant_scopes(fdn::json::Writer& w, const GrantScopeMap& scopes);

}  // namespace rediru::capability
