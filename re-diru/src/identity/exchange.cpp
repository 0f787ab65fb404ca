#include "identity/exchange.hpp"

#include <chrono>
#include <optional>

#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "foundation/url.hpp"

namespace rediru {

namespace {

// Whether the target can be sent at all; the reason otherwise.
std::optional<std::string> unusable_target(const std::string& url) {
    auto parsed = fdn::parse_url(url);
    if (!parsed) return parsed.error().text;
    if (parsed->scheme() != "http" && parsed->scheme() != "https") return "URL scheme is not http or https";
    if (!parsed->has_host() || parsed->host().empty()) return "URL has no host";
    return std::nullopt;
}

fdn::Error unreachable(fdn::Error why) {
    fdn::Error e = fdn::Error::context("Rovoze /api/auth/me unreachable", std::move(why));
    e.status = 502;
    e.code = std::string(kRovozeNetwork);
    return e;
}

}  // namespace

fdn::Result<IdentityAnswer> exchange_identity_me(const std::string& url, const std::string& token,
                                                 std::chrono::milliseconds timeout) {
    if (auto reason = unusable_target(url))
        return fdn::fail(unreachable(fdn::Error::context("cannot send request to " + url, fdn::Error(*reason))));

    fdn::HttpRequest request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}};
    // The bound covers the whole exchange, the connection included.
    request.connect_timeout = timeout;
    request.total_timeout = timeout;
    request.max_response_bytes = kIdentityBodyLimit;
    request.follow_redirects = false;

    auto reply = fdn::http_request(request);
    if (reply) return IdentityAnswer{reply->status, std::move(reply->body), true, false};
    if (reply.error().received) {
        // A status arrived, then the body failed (stalled, cut off or too large): still an answer.
        return IdentityAnswer{reply.error().received->status, std::move(reply.error().received->body), false,
                              reply.error().kind == fdn::HttpError::Kind::too_large};
    }
    fdn::Error failed = unreachable(fdn::Error::context("request to " + url + " failed", reply.error().error()));
    // Short of descriptors (for the connection, or for libcurl itself) is this service's state, not Rovoze's.
    if (fdn::is_shortage(reply.error().os_errno)) failed.status = 503;
    return fdn::fail(std::move(failed));
}

}  // namespace rediru
