/*
 * Builds, sends and sorts out the HTTP calls to the identity authority. A request from
 * new_identity_request goes through send_identity_request, which yields a reply, a refusal or a
 * transport failure, and read_identity_response then parses the body; fetch_identity_me chains the
 * three for a stored session. A refusal carries its code and status inside the error, so callers
 * can decide by identity_refusal_status instead of by message text.
 */
#include "session_broker/identity_client.hpp"

#include "foundation/time.hpp"
#include "session_broker/session_contract.hpp"

namespace lwcore {

namespace {

std::unexpected<fdn::Error> refused(int status) {
    return fdn::fail("HTTP " + std::to_string(status), status, std::string(kIdentityRefused));
}

}  // namespace

std::optional<std::uint16_t> identity_refusal_status(const fdn::Error& failure) {
    // Transport failures and unreadable bodies do not carry this code, so their status field is
    // never mistaken for an HTTP status.
    if (failure.code != kIdentityRefused) return std::nullopt;
    return static_cast<std::uint16_t>(failure.status);
}

fdn::HttpRequest new_identity_request(std::string_view method, std::string url,
                                      std::optional<std::string_view> bearer_token, std::string body) {
    fdn::HttpRequest req;
    req.method = std::string(method);
    req.url = std::move(url);
    // In the order the authority's requests are described: the body's type first.
    if (method == "POST") {
        // Body and content type go together, and a body passed with any method other than "POST"
        // is dropped.
        req.headers.emplace_back("content-type", "application/json");
        req.body = std::move(body);
    }
    if (bearer_token) req.headers.emplace_back("authorization", "Bearer " + std::string(*bearer_token));
    req.headers.emplace_back(std::string(kProductAudienceHeader), std::string(kSessionAudience));
    req.connect_timeout = kIdentityConnectTimeout;
    req.total_timeout = kIdentityCallTimeout;
    // With redirects off, a 3xx comes back as an ordinary reply and the bearer token is sent to
    // the given URL only.
    req.follow_redirects = false;
    // Set, and empty: a direct connection, with no proxy variable read.
    req.proxy = std::string();
    req.tcp_nodelay = true;
    req.max_response_bytes = kIdentityResponseLimit;
    return req;
}

std::string_view transport_failure_text(fdn::HttpError::Cause cause) {
    using Cause = fdn::HttpError::Cause;
    switch (cause) {
        case Cause::bad_url: return "Bad URL";
        case Cause::unsupported_scheme: return "Unknown Scheme";
        case Cause::name_resolution: return "Dns Failed";
        case Cause::connection: return "Connection Failed";
        case Cause::bad_status_line: return "Bad Status";
        case Cause::bad_header: return "Bad Header";
        // Both share the general text after the switch. There is no default label, so a compiler
        // that checks switches can point out a cause added later.
        case Cause::io:
        case Cause::other: break;
    }
    return "Network Error";
}

IdentityCall send_identity_request(const fdn::HttpRequest& request) {
    auto reply = fdn::http_request(request);
    if (reply) {
        // Anything below 400 counts as a reply, 3xx included; the status stays in it for callers
        // that need to tell them apart.
        if (reply->status >= 400) return refused(reply->status);
        return IdentityReply{reply->status, std::move(reply->body), false};
    }
    const fdn::HttpError& e = reply.error();
    // A failure after the status line still has the status: a refusal stays a refusal, and a body
    // past the limit is the reply's own fault, not the transport's.
    if (e.received && e.received->status >= 400)
        return refused(e.received->status);
    // `e` is a const reference, so the body is moved out through `reply`. The flag records that
    // the body is cut short and must not be parsed.
    if (e.kind == fdn::HttpError::Kind::too_large && e.received)
        return IdentityReply{e.received->status, std::move(reply.error().received->body), true};
    return fdn::fail("transport " + std::string(transport_failure_text(e.cause)), 0, std::string(kIdentityTransport));
}

fdn::Result<fdn::json::Value> read_identity_response(const IdentityReply& reply) {
    // The flag covers a body that was cut off, the size test a reply that holds too much without
    // being flagged. A body of exactly 262144 bytes still passes.
    if (reply.over_limit || reply.body.size() > kIdentityResponseLimit) return fdn::fail("identity response exceeds limit");
    auto value = fdn::json::parse_value(reply.body);
    if (!value) return fdn::fail("identity response is not valid JSON");
    return std::move(*value);
}

// TRY hands a failed call on with its code and status, so a caller can still recognize a 401. The
// content of the JSON is not checked here.
fdn::Result<fdn::json::Value> fetch_identity_me(const StoredSession& session) {
    auto reply = TRY(send_identity_request(new_identity_request("GET", session.rovoze_origin + "/api/auth/me", session.token)));
    return read_identity_response(reply);
}

// An explicit null means success without an expiry, while a missing session or expiresAt is an
// error. The date is parsed only to validate it.
fdn::Result<std::optional<std::string>> read_session_expiry(const fdn::json::Value& reply) {
    const fdn::json::Value* session = reply.find("session");
    const fdn::json::Value* expires = session ? session->find("expiresAt") : nullptr;
    if (expires && expires->is_null()) return std::optional<std::string>();
    if (expires && expires->is_string() && fdn::parse_rfc3339(expires->as_string()))
        return std::optional<std::string>(expires->as_string());
    return fdn::fail("Core auth ticket redemption returned an invalid session expiry");
}

std::string join_token_refused_error(const fdn::Error& failure) {
    const auto status = identity_refusal_status(failure);
    // Only 401 and 403 lead to the advice to sign in again; a 500 or a transport failure keeps its
    // own text behind a prefix.
    if (status && (*status == 401 || *status == 403))
        return "Core session is not allowed to mint a device join token (HTTP 401/403); sign in again";
    return fdn::Error::context("Rovoze join token mint failed", failure).text;
}

std::string unknown_label() { return "(unknown)"; }

}  // namespace lwcore
