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
#include "platform/local_origin.hpp"

namespace lwcore {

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

}  // namespace lwcore
