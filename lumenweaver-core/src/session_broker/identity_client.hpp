#pragma once
// Calls to the identity authority: the settings every call shares, the request headers, how an
// outcome is told apart (a reply below 400, a refusal with its status, no usable reply) and the
// bounded reading of a reply body; the identity check of a stored session (GET /api/auth/me); and
// the small readers that sign-in adoption and device enrollment share.
//
// Each call uses a fresh client: no proxy (none read from the environment), no redirects (a 3xx is
// an ordinary reply), TCP no-delay, connect time-out 30 s, 8 s for the whole call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "session_broker/stored_session.hpp"

namespace lwcore {

inline constexpr std::chrono::seconds kIdentityConnectTimeout{30};
inline constexpr std::chrono::seconds kIdentityCallTimeout{8};
inline constexpr std::size_t kIdentityResponseLimit = 262'144;

// A reply with a status below 400; `over_limit` when its body went past kIdentityResponseLimit (the
// rest was never read).
struct IdentityReply {
    int status = 0;
    std::string body;
    bool over_limit = false;
};

// Codes of a failed identity call: a refusal (status 400 or above, its body discarded; the
// failure's status is the refusal's, its text "HTTP {status}"), or no usable reply (its text
// "transport {kind}", the kind's short text as "Dns Failed").
inline constexpr std::string_view kIdentityRefused = "IDENTITY_REFUSED";
inline constexpr std::string_view kIdentityTransport = "IDENTITY_TRANSPORT";

using IdentityCall = fdn::Result<IdentityReply>;

// The request of one identity call: `bearer_token` adds "authorization: Bearer ..."; every call
// carries the product audience "core"; a POST carries its compact JSON `body` as application/json.
fdn::HttpRequest new_identity_request(std::string_view method, std::string url,
                                      std::optional<std::string_view> bearer_token, std::string body = {});
IdentityCall send_identity_request(const fdn::HttpRequest& request);

// "Bad URL", "Unknown Scheme", "Dns Failed", "Connection Failed", "Bad Status", "Bad Header" or
// "Network Error".
std::string_view transport_failure_text(fdn::HttpError::Cause cause);

// The body as one JSON value: "identity response exceeds limit", "identity response is not valid
// JSON" (an empty body too).
fdn::Result<fdn::json::Value> read_identity_response(const IdentityReply& reply);

// The refusal's status when `failure` is an identity call's refusal.
std::optional<std::uint16_t> identity_refusal_status(const fdn::Error& failure);

// GET {rovozeOrigin}/api/auth/me with the session's token; the reply's JSON value, whatever it is.
// Else the call's failure, or the reply's unreadable body (read_identity_response).
fdn::Result<fdn::json::Value> fetch_identity_me(const StoredSession& session);

// "/session/expiresAt" of a redemption reply: none for null, the RFC 3339 text unchanged, else
// "Core auth ticket redemption returned an invalid session expiry".
fdn::Result<std::optional<std::string>> read_session_expiry(const fdn::json::Value& reply);

// The text for a device join-token call that failed.
std::string join_token_refused_error(const fdn::Error& failure);

// "(unknown)", shown for an absent value.
std::string unknown_label();

}  // namespace lwcore
