#pragma once
// Audience tickets for the local products, minted by the identity authority from the stored session,
// and sign-out: the stored session deleted first, then revoked at the authority.
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "session_broker/session_store.hpp"

namespace lwcore {

// The body's `audience` (empty when it is no text) passed to mint_audience_ticket.
fdn::Result<fdn::json::Value> handle_ticket_request(const SessionStore& store, const fdn::json::Value& body);
// "lwc", "tessery", "re-diru" or "rovoze"; the last also gets `rovozeUrl`, a URL that opens the
// website signed in.
fdn::Result<fdn::json::Value> mint_audience_ticket(const SessionStore& store, std::string_view audience);
// {"revoked":true,"alreadySignedOut":true}, {"revoked":true,"localSignedOut":true}, or revoked false
// with `remoteError` when the authority could not revoke it; the local session is gone either way.
fdn::Result<fdn::json::Value> logout_session(const SessionStore& store);

}  // namespace lwcore
