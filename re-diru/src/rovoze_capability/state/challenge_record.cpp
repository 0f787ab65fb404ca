#include "rovoze_capability/state/challenge_record.hpp"

namespace rediru::capability {

using fdn::json::Value;

fdn::json::ParseResult<ChallengeRecord> deserialize_challenge_record(std::string_view text, fdn::json::Input input) {
    return fdn::json::read_record(text, kChallengeRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_challenge_record(fdn::json::Writer& w, const ChallengeRecord& r) {
    w.begin_object();
    w.member("schema", r.schema);
    w.member("challengeId", r.challenge_id);
    w.member("nonce", r.nonce);
    w.member("action", r.action);
    w.member("requestDigest", r.request_digest);
    w.member("resourceDigest", r.resource_digest);
    w.member("issuedAt", r.issued_at);
    w.member("expiresAt", r.expires_at);
    w.member("consumedAt", r.consumed_at ? Value(*r.consumed_at) : Value());
    w.member("receiptId", r.receipt_id ? Value(*r.receipt_id) : Value());
    w.end_object();
}

void write_challenges(fdn::json::Writer& w, const ChallengeMap& challenges) {
    w.begin_object();
    for (const auto& [id, record] : challenges) {
        w.key(id);
        serialize_challenge_record(w, record);
    }
    w.end_object();
}

}  // namespace rediru::capability
