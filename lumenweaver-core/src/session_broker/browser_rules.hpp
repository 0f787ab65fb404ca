#pragma once
// The rules that keep other websites from driving the broker through the user's browser: the tenant
// switch that the identity website may call cross-origin (with its preflight), and the sender checks
// of the shell activation and of the session routes that change or mint anything.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "session_broker/broker_http.hpp"
#include "session_broker/broker_settings.hpp"
#include "session_broker/session_store.hpp"

namespace lwcore {

// The six cross-origin headers for the identity origin, in order.
BrokerHeaders identity_cors_headers(std::string_view identity_origin);

// POST /api/session/tenant: the whole reply, cross-origin headers included where they belong.
BrokerReply switch_tenant(const BrokerRequest& request, const BrokerSettings& settings, const SessionStore& store);
// OPTIONS /api/session/tenant.
BrokerReply tenant_preflight(const BrokerHeaders& headers, std::string_view identity_origin);

// POST /api/shell/activate: nothing, or the refusal text.
fdn::Result<void> check_activation_request(const BrokerHeaders& headers, const BrokerSettings& settings);
// POST /api/session/adopt, /logout and /ticket: callers that are no browser, or pages of the broker's
// own origin, only.
fdn::Result<void> check_session_request(const BrokerHeaders& headers, const BrokerSettings& settings);

}  // namespace lwcore
