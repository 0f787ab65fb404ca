#pragma once
// A revoked capability grant, kept under `revokedGrants` by grant id; never changed or removed.
#include <map>
#include <optional>
#include <string>

#include "foundation/json.hpp"
#include "rovoze_capability/model/grant_scope.hpp"

namespace rediru::capability {

struct RevocationRecord {
    std::string grant_id;
    std::string reason;
    std::string revoked_at;
    std::string revoked_by_claim_id;
    std::string tenant_id;
    std::optional<GrantScopeRecord> scope;
    friend bool operator==(const RevocationRecord&, const RevocationRecord&) = default;
};

using RevocationMap = std::map<std::string, RevocationRecord, std::less<>>;

// Five texts, then `scope` only when set (never null).
void serialize_revocation_record(fdn::json::Writer& w, const RevocationRecord& record);
void encode_revoked_grants(fdn::json::Writer& w, const RevocationMap& revoked);

}  // namespace rediru::capability
