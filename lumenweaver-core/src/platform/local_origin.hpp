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
// The parts of an absolute URL with an authority that origin checks need, as foundation's URL
// module reads them: "http://127.0.0.1.example.com/" has that whole host, "http://0x7f.1/" the host
// 127.0.0.1. Scheme and host lower-cased; none for a URL without "//" or one the module refuses.
struct UrlOrigin {
    std::string scheme;
    std::string host;                 // "[::1]" for IPv6
    std::optional<std::string> port;  // none when absent or the scheme's default
    bool has_userinfo = false;
    std::string path;  // percent-encoded, up to "?" or "#"; "/" at least for http(s), may be empty for others
};
std::optional<UrlOrigin> split_url(std::string_view url);

// True when the URL's scheme and host are the local page origin's.
bool is_local_page_url(std::string_view url);
// The origin joined with a key: "lwui://localhost/sharing.html".
std::string local_page_url(std::string_view key);

}  // namespace lwcore
