/*
 * Keeps a challenge as plain text members plus two optionals that mark its use, and maps them to
 * JSON through a single table shared by reader and writer. Expiry and single use are not enforced
 * here: the times stay unparsed strings, and the code that consumes a challenge must check them
 * and set both optionals.
 */
#pragma once
// The authority's durable copy of one one-time challenge, kept under `challenges` by challenge id.
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <string_view>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"

namespace rediru::capability {

inline constexpr std::string_view kChallengeRecordSchema = "re-diru.capability-challenge.v1";

struct ChallengeRecord {
    std::string schema;
    std::string challenge_id;
    std::string nonce;
    std::string action;
    std::string request_digest;
    std::string resource_digest;
    std::string issued_at;
    std::string expires_at;
    std::optional<std::string> consumed_at;  // set together with receipt_id when consumed
    std::optional<std::string> receipt_id;
    friend bool operator==(const ChallengeRecord&, const ChallengeRecord&) = default;
};

inline constexpr auto kChallengeRecord = [] {
    using fdn::json::member;
    using R = ChallengeRecord;
    // The first eight members are required and the last two may be missing. An object with just
    // those eight therefore reads as an unconsumed challenge, the same result as when `consumedAt`
    // and `receiptId` are null.
    return fdn::json::record<R>("ChallengeRecord", fdn::json::Lenient, member<&R::schema>("schema"),
                                member<&R::challenge_id>("challengeId"), member<&R::nonce>("nonce"),
                                member<&R::action>("action"), member<&R::request_digest>("requestDigest"),
                                member<&R::resource_digest>("resourceDigest"), member<&R::issued_at>("issuedAt"),
                                member<&R::expires_at>("expiresAt"), member<&R::consumed_at>("consumedAt").defaulted(),
                                member<&R::receipt_id>("receiptId").defaulted());
}();

// Declared in the record's own namespace so that argument-dependent lookup can find it through the
// type argument; the decode and serialize calls below pass no table themselves.
constexpr const auto& json_table(std::type_identity<ChallengeRecord>) { return kChallengeRecord; }

inline fdn::json::ParseResult<ChallengeRecord> deserialize_challenge_record(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<ChallengeRecord>(text, fdn::json::stored_document(input));
}

using ChallengeMap = std::map<std::string, ChallengeRecord>;

// All ten members; an unconsumed challenge has `consumedAt` and `receiptId` null.
inline void serialize_challenge_record(fdn::json::Writer& w, const ChallengeRecord& record) {
    fdn::json::serialize(w, record);
}

}  // namespace rediru::capability
