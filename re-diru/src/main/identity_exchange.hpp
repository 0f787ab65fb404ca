#pragma once
// The one outbound exchange of the identity session check: a fresh client per call, a 12 s bound
// on the whole exchange, no redirects followed (the bearer token must not travel on to another
// address), http and https only.
#include <optional>
#include <string>
#include <string_view>

namespace rediru {

inline constexpr long kIdentityTimeoutMs = 12'000;
// The identity authority's replies are small documents; a larger one is not read further.
inline constexpr std::size_t kIdentityBodyLimit = 262'144;

struct IdentityExchange {
    std::optional<std::string> client_error;  // the client could not be built
    std::optional<int> status;                // absent: no status arrived
    std::string transport_error;              // why no status arrived (names the address, never the token)
    std::string body;                         // what arrived of the body
    bool body_complete = false;               // the whole body arrived
    bool body_capped = false;                 // reading stopped at kIdentityBodyLimit
};

IdentityExchange exchange_identity_me(const std::string& url, const std::string& token);

}  // namespace rediru
