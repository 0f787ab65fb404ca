#pragma once
// Whether the shell is signed in, as which account and in which tenant, verified anew with the
// identity authority at every read; a session the authority rejects is deleted (when unchanged).
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "session_broker/broker_settings.hpp"
#include "session_broker/session_store.hpp"

namespace lwcore {

fdn::Result<fdn::json::Value> broker_session_status(const BrokerSettings& settings, const SessionStore& store);

fdn::json::Value signed_in_status_document(std::string_view profile_id, const SessionStore& store,
                                           const StoredSession& session, const fdn::json::Value& identity_reply);

// "{origin without trailing slashes}/?core_auth=1".
std::string core_login_url(std::string_view identity_origin);

// The summary the resource-sharing side embeds in its own status.
struct SharingSessionSummary {
    fdn::json::Value summary_document;
    std::string state;  // "signed_in", "signed_out" or "unknown"
    std::string email;
    std::string account_id;
};
SharingSessionSummary session_status_json(const fdn::Result<fdn::json::Value>& status);

}  // namespace lwcore
