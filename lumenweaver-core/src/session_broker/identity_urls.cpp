/*
 * Checks and builds the URLs exchanged with the identity website. Incoming text is parsed first
 * and its parts are compared one by one, so a look-alike prefix or an extra component cannot
 * match. website_handoff_url relies on the ticket check and on the origin normalization, and
 * is_identity_page_url accepts the query it produces.
 */
#include "session_broker/identity_urls.hpp"

#include <algorithm>

#include "foundation/http_server.hpp"
#include "foundation/url.hpp"
#include "foundation/text.hpp"

namespace lwcore {

fdn::Result<std::string> normalize_identity_origin(std::string_view text) {
    auto url = fdn::parse_url(fdn::trim_unicode_space(text));
    if (!url) return fdn::fail("identity origin must be a valid URL");
    // Plain http is accepted for these two host names only; another loopback spelling such as
    // "::1" needs https.
    const bool loopback = url->host() == "127.0.0.1" || url->host() == "localhost";
    if (!(url->scheme() == "https" || (url->scheme() == "http" && loopback)))
        return fdn::fail("identity origin must be HTTPS or loopback HTTP");
    if (url->has_credentials() || url->query() || url->fragment())
        return fdn::fail("identity origin must not contain credentials, query, or fragment");
    // An empty path and "/" both mean the root, and the returned origin contains neither.
    if (!url->path().empty() && url->path() != "/") return fdn::fail("identity origin must not contain a path");
    return url->origin();
}

bool is_handoff_ticket(std::string_view ticket) {
    return ticket.size() == 64 && std::all_of(ticket.begin(), ticket.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

fdn::Result<std::string> website_handoff_url(std::string_view origin, std::string_view ticket) {
    // Checked before the text is joined: hexadecimal digits need no escaping, so the ticket can go
    // into the query as it is.
    if (!is_handoff_ticket(ticket)) return fdn::fail("website handoff ticket has an invalid format");
    const std::string normalized = TRY(normalize_identity_origin(origin));
    return normalized + "/?handoff=" + std::string(ticket) + "&handoff_audience=rovoze";
}

bool is_auth_callback_url(std::string_view text) {
    auto url = fdn::parse_url(text);
    // A non-special scheme keeps its host's letter case.
    return url && url->scheme() == "lumenweaver" && url->has_host() && url->host() == "auth";
}

bool is_identity_page_url(std::string_view text, const std::vector<std::string>& allowed_origins) {
    auto url = fdn::parse_url(text);
    if (!url) return false;
    // Scheme, host and port must all agree. An allowed entry that does not parse matches nothing.
    const bool allowed = std::any_of(allowed_origins.begin(), allowed_origins.end(), [&](const std::string& o) {
        auto origin = fdn::parse_url(o);
        return origin && origin->scheme() == url->scheme() && origin->host() == url->host() &&
               origin->port() == url->port();
    });
    if (!allowed) return false;
    if ((!url->path().empty() && url->path() != "/") || url->has_credentials() || url->fragment()) return false;
    const auto query = url->query();
    if (!query) return false;
    // Counting the pairs first rules out extra parameters: a valid handoff and audience followed
    // by a third pair is refused.
    const auto pairs = fdn::http::form_pairs(*query);
    if (pairs.size() == 1) return pairs[0].first == "core_auth" && pairs[0].second == "1";
    if (pairs.size() != 2) return false;
    // If the first pair is not the handoff, the second is taken for it, and the names are checked
    // below. Two handoff pairs therefore fail, because the second lacks the audience name.
    const auto& handoff = pairs[0].first == "handoff" ? pairs[0] : pairs[1];
    const auto& audience = pairs[0].first == "handoff" ? pairs[1] : pairs[0];
    return handoff.first == "handoff" && is_handoff_ticket(handoff.second) && audience.first == "handoff_audience" &&
           audience.second == "rovoze";
}

}  // namespace lwcore
