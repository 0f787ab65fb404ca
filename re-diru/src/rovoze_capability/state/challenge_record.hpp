#pragma once
// The authority's durable copy of one one-time challenge, kept under `challenges` by challenge id.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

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

using ChallengeMap = std::map<std::string, ChallengeRecord, std::less<>>;

// All ten members; an unconsumed challenge has `consumedAt` and `receiptId` null.
void serialize_challenge_record(fdn::json::Writer& w, const ChallengeRecord& record);
void write_challenges(fdn::json::Writer& w, const ChallengeMap& challenges);

}  // namespace rediru::capability
