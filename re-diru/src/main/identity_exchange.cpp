/*
 * Sends one bearer-authenticated request and sorts the outcome for the caller, without judging the
 * status itself. An unusable address is turned away before anything is sent. A caller looks at
 * status first: when it is absent, transport_error says why, and when it is present, the two body
 * flags tell how much of the body can be relied on.
 */
#include "main/identity_exchange.hpp"

#include <chrono>

#include <boost/url/parse.hpp>

#include "foundation/http_client.hpp"

namespace rediru {

namespace {

// Whether the target can be sent at all; the reason otherwise.
std::optional<std::string> unusable_target(const std::string& url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "relative URL without a base";
    auto scheme = parsed->scheme_id();
    // "localhost:8080/api/auth/me" gets this far, because "localhost" parses as its scheme, and is
    // refused here.
    if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https)
        return "URL scheme is not http or https";
    if (!parsed->has_authority() || parsed->host().empty()) return "URL has no host";
    return std::nullopt;
}

}  // namespace

IdentityExchange exchange_identity_me(const std::string& url, const std::string& token) {
    IdentityExchange out;
    if (auto reason = unusable_target(url)) {
        out.transport_error = "cannot send request to " + url + ": " + *reason;
        return out;
    }

    fdn::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    // The 12 s bound covers the whole exchange, the connection included.
    request.connect_timeout = std::chrono::milliseconds(kIdentityTimeoutMs);
    request.total_timeout = std::chrono::milliseconds(kIdentityTimeoutMs);
    request.max_response_bytes = kIdentityBodyLimit;
    request.follow_redirects = false;

    auto reply = fdn::http_request(request);
    if (reply) {
        out.status = reply->status;
        out.body = std::move(reply->body);
        out.body_complete = true;
        return out;
    }
    // The status arrived but the body did not arrive whole. Only a body over the size limit sets
    // body_capped; after any other failure both flags stay false.
    if (reply.error().received) {
        out.status = reply.error().received->status;
        out.body = std::move(reply.error().received->body);
        out.body_capped = reply.error().kind == fdn::HttpError::Kind::too_large;
        return out;
    }
    out.transport_error = "request to " + url + " failed: " + reply.error().text;
    return out;
}

}  // namespace rediru
