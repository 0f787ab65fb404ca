#include "rovoze_capability/state/revocation_record.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RevocationRecord> deserialize_revocation_record(std::string_view text, fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kRevocationRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_revocation_record(fdn::json::Writer& w, const RevocationRecord& r) {
    fdn::json::write_record(w, kRevocationRecord, r);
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
