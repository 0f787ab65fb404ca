#pragma once
// The one outbound exchange of the identity session check: a fresh client per call, a 12 s bound
// on the whole exchange, no redirects followed (the bearer token must not travel on to another
// address), http and https only.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace rediru {

inline constexpr std::chrono::milliseconds kIdentityTimeout{12'000};
// The identity authority's replies are small documents; a larger one is not read further.
inline constexpr std::size_t kIdentityBodyLimit = 262'144;

inline constexpr std::string_view kRovozeNetwork = "ROVOZE_NETWORK";

// What the identity authority answered: its status and what arrived of the body.
struct IdentityAnswer {
    int status = 0;
    std::string body;
    bool body_complete = false;  // the whole body arrived
    bool body_capped = false;    // reading stopped at kIdentityBodyLimit
};

// The authority's answer to GET <url> with the token, or, when no status arrived within `timeout`,
// the failure 502 "Rovoze /api/auth/me unreachable: <why>" (code ROVOZE_NETWORK); the reason names
// the address, never the token. Blocking: run it off the I/O threads.
fdn::Result<IdentityAnswer> exchange_identity_me(const std::string& url, const std::string& token,
                                                 std::chrono::milliseconds timeout = kIdentityTimeout);

}  // namespace rediru
