/*
 * Turns a stored sign-in into JSON text and back through one member table, and decides whether two
 * records are the same sign-in. Decoding parses first and checks the contract afterwards, so a
 * caller gets either a record with the expected schema, audience and token prefix or an error.
 * Serializing makes no such checks.
 */
#include "session_broker/stored_session.hpp"

#include "foundation/json_record.hpp"
#include "session_broker/session_contract.hpp"

namespace lwcore {

namespace {

namespace json = fdn::json;

// Both directions use this table, so a changed key affects reading and writing together. Member
// order matters too: the array form is matched by position.
inline constexpr auto kStoredSession = json::record<StoredSession>(
    "StoredSession", json::Lenient,
    json::member<&StoredSession::schema>("schema"),
    json::member<&StoredSession::token>("token"),
    json::member<&StoredSession::rovoze_origin>("rovozeOrigin"),
    json::member<&StoredSession::account_id>("accountId"),
    json::member<&StoredSession::account_email>("accountEmail"),
    json::member<&StoredSession::account_display_name>("accountDisplayName"),
    json::member<&StoredSession::tenant_id>("tenantId"),
    json::member<&StoredSession::expires_at>("expiresAt"),
    json::member<&StoredSession::audience>("audience"));

}  // namespace

fdn::Result<StoredSession> decode_stored_session(std::string_view text) {
    auto read = json::read_record(text, kStoredSession);
    if (!read) return fdn::fail("secure session record is malformed");
    if (read->schema != kSessionSchema || read->audience != kSessionAudience ||
        read->token.size() < kSessionTokenPrefix.size() || !read->token.starts_with(kSessionTokenPrefix))
        return fdn::fail("secure session record has an invalid schema");
    return std::move(*read);
}

std::string serialize_stored_session(const StoredSession& session) {
    return json::record_to_compact(kStoredSession, session);
}

bool same_session(const StoredSession& a, const StoredSession& b) {
    return a.token == b.token && a.rovoze_origin == b.rovoze_origin && a.account_id == b.account_id &&
           a.tenant_id == b.tenant_id;
}

}  // namespace lwcore
