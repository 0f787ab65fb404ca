/*
 * Decides which requests a web page may make of the broker, and carries out the tenant switch. The
 * checks read only headers: content type, Origin and the fetch-site value. switch_tenant applies
 * them first and then calls run_switch, which validates the body, reads the stored session, asks
 * the identity authority for its memberships, and writes the new tenant only if the stored session
 * is still the same one. Failures travel as text, and the HTTP status is chosen from phrases in
 * that text, so wording and status must be changed together.
 */
#include "session_broker/browser_rules.hpp"

#include <algorithm>

#include "foundation/text.hpp"
#include "foundation/text.hpp"
#include "session_broker/identity_client.hpp"
#include "session_broker/session_status.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// The match is on the exact text: with port 3512 the origin must end in ":3512", and an https
// origin or a trailing slash does not match.
bool is_broker_origin(std::string_view origin, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool is_json_content(const BrokerHeaders& headers) {
    auto type = find_header(headers, "content-type");
    if (!type) return false;
    // Parameters are cut off before the comparison, so "application/json; charset=utf-8" counts as
    // JSON. Without a ';' the find gives npos and substr keeps the whole value.
    std::string_view media = type->substr(0, type->find(';'));
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
    return media == "application/json";
}

// The status of a switch failure (first matching phrase).
std::uint16_t switch_status(std::string_view text) {
    // The phrases are pieces of run_switch's messages, so rewording one there moves it to another
    // status. "Core is signed out" gives 401, while "returned HTTP 500" and "Core session changed"
    // match nothing and give 400.
    if (text.find("signed out") != std::string_view::npos || text.find("revoked") != std::string_view::npos) return 401;
    if (text.find("not a member") != std::string_view::npos) return 403;
    if (text.find("unreachable") != std::string_view::npos) return 503;
    return 400;
}

bool is_tenant_id(std::string_view id) {
    return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == ':' || c == '_';
           });
}

// The body is checked completely before the store or the network is touched, so a malformed
// request costs no identity call. On success the result is the status document that becomes the
// reply's body.
fdn::Result<json::Value> run_switch(const BrokerRequest& request, const BrokerSettings& settings,
                                    const SessionStore& store) {
    auto body = json::parse_value(request.body);
    if (!body) return fdn::fail("request body must be JSON");
    const json::Value* member = body->find("tenantId");
    // A missing tenantId, one that is not a string, and one of white space alone all become empty
    // here and share the "required" refusal.
    const std::string wanted = member && member->is_string() ? std::string(fdn::trim_unicode_space(member->as_string())) : std::string();
    if (wanted.empty()) return fdn::fail("tenantId is required");
    if (!is_tenant_id(wanted)) return fdn::fail("tenantId has an invalid format");

    auto session = TRY(read_stored_session(store));
    if (!session) return fdn::fail("Core is signed out");
    // This network call runs without the store's lock, so another request may replace or remove
    // the session meanwhile. That is why the store is read again before anything is reported or
    // written.
    auto identity = fetch_identity_me(*session);
    if (!identity) {
        // No refusal status means that the transport failed or the reply's body could not be read.
        // Both are reported as unreachable, which switch_status turns into 503.
        const auto refusal = identity_refusal_status(identity.error());
        if (!refusal)
            return fdn::fail(fdn::Error::context("Rovoze Identity authority is unreachable", std::move(identity.error())));
        // Only 401 and 403 are taken as a verdict on the session itself, and they lead to deletion
        // of the stored file under the lock. Other refusals, such as 500, leave the file in place.
        if (*refusal == 401 || *refusal == 403) {
            TRY(with_session_locked(store, [](const SessionStore& s) { return s.delete_file(); }, *session));
            return fdn::fail("Core session was revoked by the Identity authority");
        }
        return fdn::fail("Rovoze Identity authority returned HTTP " + std::to_string(*refusal));
    }
    // A reply without a memberships array, or with entries that lack a string tenantId, counts as
    // no membership. The type tests come first because as_array and as_string rely on them.
    const json::Value* memberships = identity->find("memberships");
    const bool member_of = memberships && memberships->is_array() &&
                           std::any_of(memberships->as_array().begin(), memberships->as_array().end(), [&](const json::Value& m) {
                               const json::Value* id = m.find("tenantId");
                               return id && id->is_string() && id->as_string() == wanted;
                           });
    if (!member_of) return fdn::fail("account is not a member of tenant " + wanted);

    const std::string changed = "Core session changed during tenant switch; nothing was stored";
    // Nothing has to be written when the tenant is already selected, but the store is still
    // consulted after the identity call, and an empty answer ends in the "changed" refusal.
    if (session->tenant_id == wanted) {
        if (!TRY(load_session_locked(store, *session))) return fdn::fail(changed);
        return signed_in_status_document(settings.profile_id, store, *session, *identity);
    }
    // Only the tenant differs in the copy. The original stays untouched because the comparison
    // under the lock needs it.
    StoredSession updated = *session;
    updated.tenant_id = wanted;
    {
        // Compare and write under the lock: a sign-out or another sign-in that landed during the
        // identity call is never overwritten.
        std::lock_guard lock(store.lock());
        auto current = TRY(read_stored_session(store));
        if (!current || !same_session(*current, *session)) return fdn::fail(changed);
        TRY(write_stored_session(store, updated));
    }
    return signed_in_status_document(settings.profile_id, store, updated, *identity);
}

}  // namespace

// The allowed origin is named instead of "*", and "vary" tells caches that the reply depends on
// the Origin header. The private-network entry lets a public website reach a loopback address.
// Browsers may reuse the preflight answer for 600 seconds, ten minutes.
BrokerHeaders identity_cors_headers(std::string_view identity_origin) {
    return {{"access-control-allow-origin", std::string(identity_origin)},
            {"access-control-allow-methods", "POST"},
            {"access-control-allow-headers", "content-type"},
            {"access-control-allow-private-network", "true"},
            {"access-control-max-age", "600"},
            {"vary", "Origin"}};
}

// Requiring application/json matters because a plain HTML form cannot send it and a cross-origin
// script must pass the preflight first. Refusals made before run_switch carry no cross-origin
// headers.
BrokerReply switch_tenant(const BrokerRequest& request, const BrokerSettings& settings, const SessionStore& store) {
    auto refuse = [](std::string_view text) {
        return error_reply(text.find("forbidden") != std::string_view::npos ? 403 : 400, text);
    };
    if (!is_json_content(request.headers)) return refuse("tenant switch requires application/json");
    const auto origin = find_header(request.headers, "origin");
    const bool from_identity = origin && *origin == settings.identity_origin;
    // A request without an Origin header passes this test, which lets in callers that are not
    // browsers.
    if (origin && !from_identity && !is_broker_origin(*origin, settings.port))
        return refuse("cross-origin tenant switch is forbidden");
    // The identity website is normally cross-site to the broker, so the fetch-site test would
    // refuse the one foreign caller that is allowed. Everyone else must send "same-origin" or no
    // such header.
    if (!from_identity) {
        if (auto site = find_sec_fetch_site(request.headers); site && *site != "same-origin")
            return refuse("cross-site tenant switch is forbidden");
    }
    auto result = run_switch(request, settings, store);
    BrokerReply reply = result ? BrokerReply{200, std::move(*result), {}}
                               : error_reply(switch_status(result.error().text), result.error().text);
    // The headers go on failures of run_switch too; without them the browser would hide the status
    // and error text from the identity page.
    if (from_identity) reply.headers = identity_cors_headers(settings.identity_origin);
    return reply;
}

// Only the identity origin gets a positive answer, since a page calling its own origin needs no
// preflight for this request. Without an Origin header the OPTIONS request is no preflight at all
// and gets 405.
BrokerReply tenant_preflight(const BrokerHeaders& headers, std::string_view identity_origin) {
    const auto origin = find_header(headers, "origin");
    if (!origin) return error_reply(405, "method not allowed");
    if (*origin != identity_origin) return error_reply(403, "cross-origin tenant switch is forbidden");
    auto trimmed = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    bool ok = true;
    if (auto method = find_header(headers, "access-control-request-method")) ok = fdn::iequals(trimmed(*method), "POST");
    if (auto asked = find_header(headers, "access-control-request-headers")) {
        std::string_view rest = *asked;
        // Walks the comma-separated list: "content-type, x-extra" passes its first item and fails
        // on the second. Empty items, as from a doubled comma, are ignored.
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trimmed(rest.substr(0, comma));
            ok = ok && (item.empty() || fdn::iequals(item, "content-type"));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!ok) return error_reply(403, "preflight asks for a method or header the tenant switch does not accept");
    return BrokerReply{204, std::nullopt, identity_cors_headers(identity_origin)};
}

// Unlike the tenant switch, this check makes no exception for the identity origin. Absent
// fetch-site and Origin headers pass, so a local program only has to send the JSON content type.
fdn::Result<void> check_activation_request(const BrokerHeaders& headers, const BrokerSettings& settings) {
    if (!is_json_content(headers)) return fdn::fail("shell activation requires application/json");
    if (auto site = find_sec_fetch_site(headers); site && *site != "same-origin")
        return fdn::fail("cross-site shell activation is forbidden");
    if (auto origin = find_header(headers, "origin"); origin && !is_broker_origin(*origin, settings.port))
        return fdn::fail("cross-origin shell activation is forbidden");
    return {};
}

// The same sender tests as for shell activation, without the content type requirement. A browser
// page is recognized by the headers its browser adds, so either one naming a foreign sender is
// enough to refuse.
fdn::Result<void> check_session_request(const BrokerHeaders& headers, const BrokerSettings& settings) {
    if (auto site = find_sec_fetch_site(headers); site && *site != "same-origin")
        return fdn::fail("cross-site session request is forbidden");
    if (auto origin = find_header(headers, "origin"); origin && !is_broker_origin(*origin, settings.port))
        return fdn::fail("cross-origin session request is forbidden");
    return {};
}

}  // namespace lwcore
