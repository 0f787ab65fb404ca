#pragma once
// GET "/api/auth/rovoze/me": tells a local client whether its Rovoze bearer session is good and
// whose it is, by asking the identity authority's "/api/auth/me" on every call. Nothing is cached;
// the bearer token is never logged and never put into an error text.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace rediru {

inline constexpr std::string_view kBuiltInIdentityOrigin = "https://id.rovoze.com";
inline constexpr std::string_view kRovozeSessionSchema = "re-diru.rovoze-session.v1";

// The token of an "Authorization" value: "Bearer " or "bearer ", then the token trimmed of
// white space. None when the value is absent, holds a byte outside TAB and 0x20-0x7E, uses another
// scheme or spelling, or leaves an empty token.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

// ROVOZE_ORIGIN, else ROVOZE_PUBLIC_ORIGIN (each taken even when empty), else the built-in origin;
// trailing "/" characters removed. Read on every call.
std::string identity_origin();

struct SessionCheckReply {
    int status = 200;
    fdn::json::Value body;
};

// The whole check for one request, given the first "Authorization" value. Blocking: it makes one
// outbound call of at most about 12 seconds; run it off the I/O threads.
SessionCheckReply check_rovoze_session(std::optional<std::string_view> authorization);

}  // namespace rediru
