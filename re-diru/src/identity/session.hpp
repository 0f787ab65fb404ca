#pragma once
// GET "/api/auth/rovoze/me": tells a local client whether its Rovoze bearer session is good and
// whose it is, by asking the identity authority's "/api/auth/me" on every call. Nothing is cached;
// the bearer token is never logged and never put into an error text.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "identity/exchange.hpp"
#include "service_core/environment.hpp"

namespace rediru {

inline constexpr std::string_view kBuiltInIdentityOrigin = "https://id.rovoze.com";
inline constexpr std::string_view kRovozeSessionSchema = "re-diru.rovoze-session.v1";

inline constexpr std::string_view kRovozeTokenMissing = "ROVOZE_TOKEN_MISSING";
inline constexpr std::string_view kRovozeSessionInvalid = "ROVOZE_SESSION_INVALID";

// The token of an "Authorization" value: "Bearer " or "bearer ", then the token trimmed of
// white space. None when the value is absent, holds a byte outside TAB and 0x20-0x7E, uses another
// scheme or spelling, or leaves an empty token.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// 401 "Authorization: Bearer <rovoze-session> required" (code ROVOZE_TOKEN_MISSING).
fdn::Error token_missing();

// ROVOZE_ORIGIN, else ROVOZE_PUBLIC_ORIGIN (each taken even when empty), else the built-in origin;
// trailing "/" characters removed. Read on every call.
std::string identity_origin(const Environment& env);

// The session an accepting answer (2xx) describes: its "account", "memberships" and "authMode"
// members (null, an empty array and null when absent, or when the body is not a whole JSON object).
struct RovozeSession {
    fdn::json::Value account;
    fdn::json::Value memberships;
    fdn::json::Value auth_mode;
};

// The session, or for any other status the failure "Rovoze session rejected" (code
// ROVOZE_SESSION_INVALID) with the authority's status (502 for one HTTP cannot carry).
fdn::Result<RovozeSession> session_of(const IdentityAnswer& answer);

// The first 240 characters of a rejecting answer's body, invalid UTF-8 replaced; empty when the
// body failed to arrive (a body cut short by our own size bound still counts).
std::string rejection_detail(const IdentityAnswer& answer);

}  // namespace rediru
