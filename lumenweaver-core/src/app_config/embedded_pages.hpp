#pragma once
// The pages that travel inside the executable, compressed with Brotli when the program is built,
// and how they are served at the shell's local page origin.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

// The origin at which the desktop layer serves the embedded pages (a custom URI scheme).
inline constexpr std::string_view kLocalPageScheme = "lwui";
inline constexpr std::string_view kLocalPageHost = "localhost";
inline constexpr std::string_view kLocalPageOrigin = "lwui://localhost";

namespace embedded {
struct PageAsset {
    const char* key;
    const unsigned char* compressed;
    std::size_t compressed_size;
    std::size_t size;
};
// Defined in the source generated at build time.
extern const PageAsset kPageAssets[];
extern const std::size_t kPageAssetCount;
extern const char kSharingLiveScriptHash[];
extern const unsigned char* const kIconPng;
extern const std::size_t kIconPngSize;
extern const unsigned char* const kIcon16Rgba;
}  // namespace embedded

struct ServedPage {
    std::string content_type;
    std::string body;
};

// The embedded page set: the asset table and the script hashes that go with it.
class PageSet {
public:
    static PageSet embedded();

    // The keys, in table order.
    std::vector<std::string_view> keys() const;
    // The decompressed content with its content type; none for a key that is not in the table.
    std::optional<fdn::Result<ServedPage>> serve(std::string_view key) const;
    // The CSP source expressions that hold for every page (one: the live-paint module's hash).
    std::vector<std::string> global_script_hashes() const;
    // The inline-script hashes per page key: none are kept.
    std::vector<std::string> inline_script_hashes(std::string_view page_key) const { (void)page_key; return {}; }

private:
    std::span<const embedded::PageAsset> assets_;
};

// The content type for a key's extension ("text/html; charset=utf-8", "text/css; charset=utf-8",
// "text/javascript; charset=utf-8", ...).
std::string content_type_for(std::string_view key);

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
