#pragma once
// The scope a signed request is bound to: the resource it names, the digests of the request and of
// the resource, and the execution claim. The gate takes it from the verified bundle once; the
// pending receipt stores it and the verified context hands the same part to the handler.
#include <string>

#include "foundation/json_record.hpp"

namespace rediru::capability {

struct SignedScope {
    std::string tenant_id;
    std::string account_id;  // empty when stored without one
    std::string project_id;
    std::string task_id;
    std::string workspace_id;
    std::string request_digest;
    std::string resource_digest;
    std::string claim_id;
    friend bool operator==(const SignedScope&, const SignedScope&) = default;
};

// Every member required but `accountId`; a record that carries the part writes them inline.
inline constexpr auto kSignedScope = [] {
    using fdn::json::member;
    using P = SignedScope;
    return fdn::json::part<P>(member<&P::tenant_id>("tenantId"), member<&P::account_id>("accountId").defaulted(),
                              member<&P::project_id>("projectId"), member<&P::task_id>("taskId"),
                              member<&P::workspace_id>("workspaceId"), member<&P::request_digest>("requestDigest"),
                              member<&P::resource_digest>("resourceDigest"), member<&P::claim_id>("claimId"));
}();

}  // namespace rediru::capability
