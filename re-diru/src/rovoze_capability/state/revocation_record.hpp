/*
 * Gives a revoked grant its JSON form in both directions. One member table names the fields, and
 * reading and writing a record both go through it, so the two cannot drift apart; the map type
 * keeps records sorted by grant id for the state file.
 */
#pragma once
// A revoked capability grant, kept under `revokedGrants` by grant id; never changed or removed.
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/grant_scope.hpp"

namespace rediru::capability {

struct RevocationRecord {
    std::string grant_id;
    std::string reason;
    std::string revoked_at;
    std::string revoked_by_claim_id;
    std::string tenant_id;
    // Empty for a record stored without a scope; such a record still reads, and writes back
    // without the member.
    std::optional<GrantScopeRecord> scope;
    friend bool operator==(const RevocationRecord&, const RevocationRecord&) = default;
};

inline constexpr auto kRevocationRecord = [] {
    using fdn::json::member;
    using R = RevocationRecord;
    // Only `scope` has a default, so a record lacking one of the five texts fails to read. Names
    // not listed here are skipped.
    return fdn::json::record<R>("RevocationRecord", fdn::json::Lenient, member<&R::grant_id>("grantId"),
                                member<&R::reason>("reason"), member<&R::revoked_at>("revokedAt"),
                                member<&R::revoked_by_claim_id>("revokedByClaimId"), member<&R::tenant_id>("tenantId"),
                                member<&R::scope>("scope", kGrantScopeRecord).defaulted().omit_when_absent());
}();

// Found by argument-dependent lookup through the template argument's namespace, so it must stay in
// the namespace of RevocationRecord.
constexpr const auto& json_table(std::type_identity<RevocationRecord>) { return kRevocationRecord; }

inline fdn::json::ParseResult<RevocationRecord> deserialize_revocation_record(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<RevocationRecord>(text, fdn::json::stored_document(input));
}

using RevocationMap = std::map<std::string, RevocationRecord>;

// Five texts, then `scope` only when set (never null).
inline void serialize_revocation_record(fdn::json::Writer& w, const RevocationRecord& record) {
    fdn::json::serialize(w, record);
}

}  // namespace rediru::capability
