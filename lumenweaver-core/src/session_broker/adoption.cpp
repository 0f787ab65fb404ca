/*
 * Turns a sign-in callback link into a stored session, and opens the website for a session already
 * held. For adoption, the link is checked in full, its one-time ticket is exchanged at the
 * Identity service, the reply is checked, and only then is the session stored. announce_adoption
 * takes that result afterwards and tells the running shell. open_website_with_handoff goes the
 * other way: it mints a ticket from the stored session, or falls back to the login page when
 * nobody is signed in.
 */
#include "session_broker/adoption.hpp"

#include "foundation/crash_point.hpp"
#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "session_broker/identity_client.hpp"
#include "session_broker/identity_urls.hpp"
#include "session_broker/session_contract.hpp"
#include "session_broker/session_status.hpp"
#include "session_broker/tickets.hpp"
#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// Finds member `a`, or `b` inside it when `b` is given; null when either step finds nothing.
const json::Value* at(const json::Value& v, std::string_view a, std::string_view b = {}) {
    const json::Value* m = v.find(a);
    if (m && !b.empty()) m = m->find(b);
    return m;
}

// A missing member and one that is not a string both give none, so callers treat them alike.
std::optional<std::string> text_at(const json::Value& v, std::string_view a, std::string_view b = {}) {
    const json::Value* m = at(v, a, b);
    return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
}

// The first match wins: in `ticket=x&ticket=y` the result is x.
std::optional<std::string> first_pair(std::string_view query, std::string_view key) {
    for (auto& [name, value] : fdn::http::form_pairs(query))
        if (name == key) return std::move(value);
    return std::nullopt;
}

}  // namespace

fdn::Result<json::Value> adopt_auth_callback(const BrokerSettings& settings, const SessionStore& store,
                                             std::string_view text) {
    auto url = fdn::parse_url(text);
    if (!url) return fdn::fail("auth callback URL is invalid");
    if (url->scheme() != "lumenweaver" || !url->has_host() || url->host() != "auth" ||
        !(url->path().empty() || url->path() == "/"))
        return fdn::fail("auth callback must use lumenweaver://auth");
    const std::string query(url->query().value_or(""));
    const auto ticket = first_pair(query, "ticket");
    if (!ticket) return fdn::fail("auth callback ticket is missing");
    // A badly formed ticket is refused here, before any request is made.
    if (!is_handoff_ticket(*ticket)) return fdn::fail("auth callback ticket has an invalid format");
    const auto origin_text = first_pair(query, "origin");
    if (!origin_text) return fdn::fail("auth callback origin is missing");
    const std::string origin = TRY(normalize_identity_origin(*origin_text));
    // The origin in the link must equal the configured one before the ticket is sent. Without this
    // test, the link itself would decide which server receives the ticket and issues the session.
    // Normalizing first lets different spellings of one origin compare equal.
    if (origin != settings.identity_origin)
        return fdn::fail("auth callback origin does not match the configured Identity authority");

    const std::string body = json::to_compact(
        json::Value::ordered_object().set("token", *ticket).set("purpose", "handoff").set("audience", "core"));
    auto call = send_identity_request(new_identity_request("POST", origin + "/api/auth/redeem-token", std::nullopt, body));
    if (!call) return fdn::fail(fdn::Error::context("Core auth ticket redemption failed", std::move(call.error())));
    const json::Value reply = TRY(read_identity_response(*call));

    const std::string token = text_at(reply, "session", "token").value_or("");
    auto expires = TRY(read_session_expiry(reply));
    const std::string audience = text_at(reply, "session", "audience").value_or("");
    const std::string account_id = text_at(reply, "account", "id").value_or("");
    // Missing texts became empty ones above, so an absent account id fails here just like an empty
    // one. Nothing has been stored yet, so a refused reply leaves the existing session in place.
    if (token.size() < kSessionTokenPrefix.size() || !token.starts_with(kSessionTokenPrefix) ||
        audience != kSessionAudience || account_id.empty())
        return fdn::fail("Core auth ticket redemption returned an invalid contract");

    // Email, display name and tenant id may be absent and are then stored as none; only the fields
    // tested above are required.
    StoredSession session{std::string(kSessionSchema),     token,
                          origin,                          account_id,
                          text_at(reply, "account", "email"), text_at(reply, "account", "displayName"),
                          text_at(reply, "tenantId"),      std::move(expires),
                          std::string(kSessionAudience)};
    // The ticket is spent from here on: a stop now leaves the old session, and the user signs in again.
    fdn::crash_point("session.adopt.redeemed");
    TRY(store_session_locked(store, session));
    // Answers with the broker's status taken after the write, not with the service's reply.
    return broker_session_status(settings, store);
}

// A body without a textual `url` is passed on as empty text, leaving the verdict to
// adopt_auth_callback.
fdn::Result<json::Value> handle_adopt_request(const BrokerSettings& settings, const SessionStore& store,
                                              const json::Value& body) {
    return adopt_auth_callback(settings, store, text_at(body, "url").value_or(""));
}

// A failed adoption passes through unchanged and announces nothing. A failed announcement is only
// logged, because the session is already stored and the adoption still counts as done.
fdn::Result<json::Value> announce_adoption(fdn::Result<json::Value> result, const ActivationSender& sender) {
    if (!result) return result;
    if (!sender.send(ActivationMessage{ShellActivation{ShellActivation::Kind::OpenSharing, {}}, true}))
        append_core_log("adopted Rovoze AuthSession, but the running shell activation receiver is unavailable");
    return result;
}

fdn::Result<json::Value> open_website_with_handoff(const BrokerSettings& settings, const SessionStore& store,
                                                   const UrlOpener& open_url) {
    const json::Value status = TRY(broker_session_status(settings, store));
    const json::Value* signed_in = status.find("signedIn");
    std::string url;
    // A status without a boolean `signedIn` is treated as signed out and leads to the login page.
    if (signed_in && signed_in->is_bool() && signed_in->as_bool()) {
        const json::Value ticket = TRY(mint_audience_ticket(store, "rovoze"));
        const std::string ticket_origin = text_at(ticket, "rovozeOrigin").value_or(settings.identity_origin);
        // The page may lie on the configured origin or on the one named in the ticket reply;
        // without a named origin both entries are the same.
        const std::vector<std::string> allowed = {settings.identity_origin, ticket_origin};
        // An offered URL outside these origins is not an error: the handoff URL is then built from
        // the ticket, and must pass the same test.
        if (auto offered = text_at(ticket, "rovozeUrl"); offered && is_identity_page_url(*offered, allowed)) {
            url = *offered;
        } else {
            url = TRY(website_handoff_url(ticket_origin, text_at(ticket, "ticket").value_or("")));
            if (!is_identity_page_url(url, allowed)) return fdn::fail("website handoff URL is not the configured Identity origin");
        }
    } else {
        url = core_login_url(settings.identity_origin);
    }
    // Opened before the reply is built, so a failure to open is returned as an error and never as
    // `ok`.
    TRY(open_url(url));
    // The kind is judged by the URL's text: one holding `handoff=` counts as a handoff, any other
    // as a login.
    return json::Value::ordered_object().set("ok", true).set(
        "urlKind", url.find("handoff=") != std::string::npos ? "rovoze_handoff" : "core_auth_login");
}

}  // namespace lwcore
