/*
 * Splits URLs into the parts that origin checks compare, and turns those of the local page origin
 * into page keys. The rule for what counts as local is in local_page_key() alone;
 * is_local_page_url() only asks whether it gave a key.
 */
#include "platform/local_origin.hpp"

#include "foundation/text.hpp"
#include "foundation/url.hpp"

namespace lwcore {

std::optional<UrlOrigin> split_url(std::string_view url) {
    auto parsed = fdn::parse_url(url);
    if (!parsed || !parsed->has_host()) return std::nullopt;
    UrlOrigin o;
    o.scheme = std::string(parsed->scheme());
    // Hosts of other schemes keep their case in the URL; the checks here compare them without it.
    o.host = fdn::ascii_lower(parsed->host());
    if (auto port = parsed->port()) o.port = std::to_string(*port);
    o.has_userinfo = parsed->has_credentials();
    o.path = std::string(parsed->path());
    return o;
}

std::optional<std::string> local_page_key(std::string_view url) {
    auto parsed = split_url(url);
    if (!parsed || parsed->scheme != kLocalPageScheme || parsed->host != kLocalPageHost || parsed->port ||
        parsed->has_userinfo)
        return std::nullopt;
    std::string path = parsed->path;
    if (path.empty() || path == "/") return std::string("/index.html");
    return path;
}

bool is_local_page_url(std::string_view url) { return local_page_key(url).has_value(); }

// Nothing is put between the two, so the key brings its own leading "/".
std::string local_page_url(std::string_view key) { return std::string(kLocalPageOrigin) + std::string(key); }

}  // namespace lwcore
