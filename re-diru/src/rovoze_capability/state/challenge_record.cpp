#include "rovoze_capability/state/challenge_record.hpp"

namespace rediru::capability {

using fdn::json::Value;

fdn::json::ParseResult<ChallengeRecord> deserialize_challenge_record(std::string_view text, fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kChallengeRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_challenge_record(fdn::json::Writer& w, const ChallengeRecord& r) {
    fdn::json::write_record(w, kChallengeRecord, r);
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
