#pragma once
// The local page origin: where the desktop layer serves the pages that travel inside the executable
// (a custom URI scheme), and the parts of a URL that origin checks look at.
#include <optional>
#include <string>
#include <string_view>

namespace lwcore {

inline constexpr std::string_view kLocalPageScheme = "lwui";
inline constexpr std::string_view kLocalPageHost = "localhost";
inline constexpr std::string_view kLocalPageOrigin = "lwui://localhost";

// A page as the local page origin serves it.
struct ServedPage {
    std::string content_type;
    std::string body;
};

// The page key of a URL at the local page origin ("/index.html" for "lwui://localhost/index.html"
// and for the bare origin); none for any other URL.
std::optional<std::string> local_page_key(std::string_view url);
// The parts of an absolute hierarchical URL that origin checks need, lower-cased as browsers keep
// them. The URIs checked come from the web engine, which has already normalised them.
struct UrlOrigin {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
    bool has_userinfo = false;
    std::string path;  // from the first "/" of the path up to "?" or "#"; may be empty
};
std::optional<UrlOrigin> split_url(std::string_view url);

// True when the URL's scheme and host are the local page origin's.
bool is_local_page_url(std::string_view url);
// The origin joined with a key: "lwui://localhost/sharing.html".
std::string local_page_url(std::string_view key);

}  // namespace lwcore
