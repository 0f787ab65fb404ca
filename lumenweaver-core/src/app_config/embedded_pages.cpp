#include "app_config/embedded_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "foundation/text.hpp"
#include "foundation/url.hpp"

namespace lwcore {

namespace {

using fdn::iequals;

}  // namespace

PageSet PageSet::embedded() {
    PageSet set;
    set.assets_ = {embedded::kPageAssets, embedded::kPageAssetCount};
    return set;
}

std::vector<std::string_view> PageSet::keys() const {
    std::vector<std::string_view> out;
    for (const auto& a : assets_) out.emplace_back(a.key);
    return out;
}

std::optional<fdn::Result<ServedPage>> PageSet::serve(std::string_view key) const {
    auto it = std::find_if(assets_.begin(), assets_.end(), [&](const auto& a) { return key == a.key; });
    if (it == assets_.end()) return std::nullopt;
    ServedPage page{content_type_for(key), std::string(it->size, '\0')};
    size_t out_size = page.body.size();
    auto rc = BrotliDecoderDecompress(it->compressed_size, it->compressed, &out_size,
                                      reinterpret_cast<std::uint8_t*>(page.body.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->size)
        return fdn::Result<ServedPage>(fdn::fail("embedded page " + std::string(key) + " does not decompress"));
    return fdn::Result<ServedPage>(std::move(page));
}

std::vector<std::string> PageSet::global_script_hashes() const { return {embedded::kSharingLiveScriptHash}; }

std::string content_type_for(std::string_view key) {
    auto dot = key.rfind('.');
    std::string_view ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot + 1);
    if (iequals(ext, "html") || iequals(ext, "htm")) return "text/html; charset=utf-8";
    if (iequals(ext, "css")) return "text/css; charset=utf-8";
    if (iequals(ext, "js") || iequals(ext, "mjs")) return "text/javascript; charset=utf-8";
    if (iequals(ext, "json")) return "application/json";
    if (iequals(ext, "png")) return "image/png";
    if (iequals(ext, "svg")) return "image/svg+xml";
    return "application/octet-stream";
}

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

std::string local_page_url(std::string_view key) { return std::string(kLocalPageOrigin) + std::string(key); }

}  // namespace lwcore
