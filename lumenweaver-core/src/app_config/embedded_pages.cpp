#include "app_config/embedded_pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace lwcore {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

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

}  // namespace lwcore
