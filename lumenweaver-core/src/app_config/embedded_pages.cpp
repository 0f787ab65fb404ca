#include "app_config/embedded_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

#include "foundation/text.hpp"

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
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return o;
    };
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    if (url.substr(colon + 1, 2) != "//") return std::nullopt;
    UrlOrigin o;
    o.scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
        std::string_view tail = rest.substr(end);
        auto stop = tail.find_first_of("?#");
        o.path = std::string(tail.substr(0, stop));
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        o.has_userinfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            o.port = std::string(after.substr(1));
        }
    } else if (auto pc = authority.find(':'); pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        o.port = std::string(authority.substr(pc + 1));
    }
    if (o.port)
        for (char c : *o.port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    o.host = lower(host);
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
