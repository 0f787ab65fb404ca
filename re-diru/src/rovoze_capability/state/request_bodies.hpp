#pragma once
// The two bodies of the capability API that the service reads itself: a challenge request and a
// grant revocation. Both are read strictly (every member present, no other name, each a string),
// from the object or the array form; a body that cannot be read is refused in plain text (415, 413,
// 400, 422) before the handler runs. Bytes after the record's closing bracket are not looked at.
#include <string>
#include <type_traits>

#include "foundation/http_json_body.hpp"
#include "foundation/json_record.hpp"

namespace rediru::capability {

struct ChallengeRequest {
    std::string schema;
    std::string audience;
    std::string action;
    std::string request_digest;
    std::string resource_digest;
    friend bool operator==(const ChallengeRequest&, const ChallengeRequest&) = default;
};

// The grant is named by the route's path, not by the body.
struct RevokeRequest {
    std::string reason;
    friend bool operator==(const RevokeRequest&, const RevokeRequest&) = default;
};

inline constexpr auto kChallengeRequest = [] {
    using fdn::json::member;
    using R = ChallengeRequest;
    return fdn::json::record<R>("ChallengeRequest", fdn::json::Strict, member<&R::schema>("schema"),
                                member<&R::audience>("audience"), member<&R::action>("action"),
                                member<&R::request_digest>("requestDigest"),
                                member<&R::resource_digest>("resourceDigest"));
}();

inline constexpr auto kRevokeRequest = fdn::json::record<RevokeRequest>(
    "RevokeRequest", fdn::json::Strict, fdn::json::member<&RevokeRequest::reason>("reason"));

constexpr const auto& json_table(std::type_identity<ChallengeRequest>) { return kChallengeRequest; }
constexpr const auto& json_table(std::type_identity<RevokeRequest>) { return kRevokeRequest; }

// The failure carries the rejection's status; the route answers it with fdn::http::body_rejection.
inline fdn::http::Task<fdn::Result<ChallengeRequest>> read_challenge_request_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kChallengeRequest);
}
inline fdn::http::Task<fdn::Result<RevokeRequest>> read_revoke_request_body(fdn::http::Request& req) {
    return fdn::http::extract_json_body(req, kRevokeRequest);
}

}  // namespace rediru::capability
