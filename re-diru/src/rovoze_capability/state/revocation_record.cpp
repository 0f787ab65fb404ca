#include "rovoze_capability/state/revocation_record.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RevocationRecord> deserialize_revocation_record(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, kRevocationRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_revocation_record(fdn::json::Writer& w, const RevocationRecord& r) {
    w.begin_object();
    w.member("grantId", r.grant_id);
    w.member("reason", r.reason);
    w.member("revokedAt", r.revoked_at);
    w.member("revokedByClaimId", r.revoked_by_claim_id);
    w.member("tenantId", r.tenant_id);
    if (r.scope) {
        w.key("scope");
        serialize_grant_scope_record(w, *r.scope);
    }
    w.end_object();
}

void encode_revoked_grants(fdn::json::Writer& w, const RevocationMap& revoked) {
    w.begin_object();
    for (const auto& [grant_id, record] : revoked) {
        w.key(grant_id);
        serialize_revocation_record(w, record);
    }
    w.end_object();
}

}  // namespace rediru::capability
