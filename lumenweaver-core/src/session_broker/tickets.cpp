/*
 * Mints product tickets from the stored session and signs that session out, both through requests
 * to the origin saved in the session itself. Minting reads the session, posts its token and
 * accepts the reply only after checking its shape; it writes nothing to the store. Sign-out takes
 * the record from the store under its lock, then uses the copy it kept to ask for revocation.
 */
#include "session_broker/tickets.hpp"

#include <array>

#include "session_broker/identity_client.hpp"
#include "session_broker/identity_urls.hpp"

namespace lwcore {

namespace json = fdn::json;

fdn::Result<json::Value> handle_ticket_request(const SessionStore& store, const json::Value& body) {
    const std::string* audience = json::string_member(body, "audience");
    // A missing or non-text audience becomes the empty text, which is not in the accepted list, so
    // it fails with the same message as an unknown name.
    return mint_audience_ticket(store, audience ? std::string_view(*audience) : std::string_view());
}

fdn::Result<json::Value> mint_audience_ticket(const SessionStore& store, std::string_view audience) {
    static constexpr std::array<std::string_view, 4> kAudiences = {"lwc", "tessery", "re-diru", "rovoze"};
    // Checked before the store is read, so a bad audience fails the same way whether or not anyone
    // is signed in.
    if (std::find(kAudiences.begin(), kAudiences.end(), audience) == kAudiences.end())
        return fdn::fail("audience must be one of lwc|tessery|re-diru|rovoze");
    auto session = TRY(read_stored_session(store));
    if (!session) return fdn::fail("Core is signed out");

    const std::string body = json::to_compact(json::Value::ordered_object()
                                                  .set("target", audience)
                                                  .set("tenantId", json::string_or_null(session->tenant_id)));
    auto call = send_identity_request(new_identity_request(
        "POST", session->rovoze_origin + "/api/auth/product-bridge/issue", session->token, body));
    if (!call) return fdn::fail(fdn::Error::context("product ticket mint failed", std::move(call.error())));
    const json::Value reply = TRY(read_identity_response(*call));

    const std::string* token = json::string_member(reply, "token");
    const std::string* reply_audience = json::string_member(reply, "audience");
    const std::string* expires = json::string_member(reply, "expiresAt");
    const bool object = reply.is_object() || reply.is_ordered_object();
    // The reply must name the audience that was asked for: a "tessery" ticket returned for an
    // "lwc" request is refused. The token must be exactly 64 bytes.
    if (!object || !token || token->size() != 64 || !reply_audience || *reply_audience != audience || !expires ||
        expires->empty())
        return fdn::fail("product ticket mint returned an invalid contract");

    json::Value tenant;
    if (session->tenant_id) tenant = json::Value::ordered_object().set("id", *session->tenant_id);
    json::Value ticket = json::Value::ordered_object()
                             .set("schema", "lumenweaver.session-broker.ticket.v1")
                             .set("ticket", *token)
                             .set("audience", audience)
                             .set("expiresAt", *expires)
                             .set("rovozeOrigin", session->rovoze_origin)
                             .set("account", json::Value::ordered_object()
                                                 .set("id", session->account_id)
                                                 .set("email", json::string_or_null(session->account_email))
                                                 .set("displayName", json::string_or_null(session->account_display_name)))
                             .set("tenant", std::move(tenant));
    if (audience == "rovoze") {
        const std::string* offered = json::string_member(reply, "rovozeUrl");
        // The offered URL is used only if it passes the page check against the session's own
        // origin; otherwise the locally built one takes its place.
        const bool offered_ok = offered && is_identity_page_url(*offered, {session->rovoze_origin});
        // Built in every case: a ticket the website could not take fails the request.
        std::string handoff = TRY(website_handoff_url(session->rovoze_origin, *token));
        ticket.set("rovozeUrl", offered_ok ? *offered : std::move(handoff));
    }
    return ticket;
}

fdn::Result<json::Value> logout_session(const SessionStore& store) {
    StoredSession deleted;
    {
        // Held over the read and the delete, so the record removed is the one read. The block ends
        // before the request, so the lock is not held during network traffic.
        std::lock_guard lock(store.lock());
        auto session = TRY(read_stored_session(store));
        if (!session) return json::Value::ordered_object().set("revoked", true).set("alreadySignedOut", true);
        // A failed delete returns here, before any revocation is sent.
        TRY(store.delete_file());
        deleted = std::move(*session);
    }
    auto call = send_identity_request(
        new_identity_request("POST", deleted.rovoze_origin + "/api/auth/logout", deleted.token, "{}"));
    const auto refusal = call ? std::nullopt : identity_refusal_status(call.error());
    // A 401 or 403 counts as revoked because the authority no longer accepts the token; a 500
    // gives false. When this is false the call has failed, so the error read below exists.
    const bool revoked = call || (refusal && (*refusal == 401 || *refusal == 403));
    json::Value reply = json::Value::ordered_object().set("revoked", revoked).set("localSignedOut", true);
    if (!revoked) reply.set("remoteError", call.error().text);
    return reply;
}

}  // namespace lwcore
