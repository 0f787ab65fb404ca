#pragma once
// Sign-in from the website to the shell (an auth callback redeemed, its session stored) and from the
// shell to the website (the website opened signed in with a one-time handoff ticket, else its
// sign-in page).
#include <functional>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "session_broker/broker_settings.hpp"
#include "session_broker/session_store.hpp"
#include "session_broker/shell_activation.hpp"

namespace lwcore {

// Redeems the callback's ticket at the configured identity origin, stores the session and answers
// the fresh status.
fdn::Result<fdn::json::Value> adopt_auth_callback(const BrokerSettings& settings, const SessionStore& store,
                                                  std::string_view url);
// The body's `url` (empty when it is no text) passed to adopt_auth_callback.
fdn::Result<fdn::json::Value> handle_adopt_request(const BrokerSettings& settings, const SessionStore& store,
                                                   const fdn::json::Value& body);
// After a successful adoption, asks the running shell for a background Sharing open; the result is
// handed back unchanged either way.
fdn::Result<fdn::json::Value> announce_adoption(fdn::Result<fdn::json::Value> result, const ActivationSender& sender);

using UrlOpener = std::function<fdn::Result<void>(std::string_view url)>;
// {"ok":true,"urlKind":"rovoze_handoff"} signed in, "core_auth_login" otherwise.
fdn::Result<fdn::json::Value> open_website_with_handoff(const BrokerSettings& settings, const SessionStore& store,
                                                        const UrlOpener& open_url);

}  // namespace lwcore
