// Fuzz target of the pack feed reader: a feed it takes, written the way the launcher page receives
// it, reads back to the same feed; a feed it refuses says why.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/json.hpp"
#include "fuzz_support.hpp"
#include "packs/pack_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto feed = lwcore::parse_pack_feed(text);
    if (!feed) {
        LW_FUZZ_CHECK(feed.error().text.starts_with("pack feed malformed: "));
        LW_FUZZ_CHECK(feed.error().text.size() > std::string_view("pack feed malformed: ").size());
        return 0;
    }
    const fdn::json::Value shown = lwcore::pack_feed_to_json(*feed);
    const std::string written = fdn::json::to_compact(shown);
    auto again = lwcore::parse_pack_feed(written);
    LW_FUZZ_CHECK(again.has_value());
    const fdn::json::Value shown_again = lwcore::pack_feed_to_json(*again);
    LW_FUZZ_CHECK(shown_again == shown);
    LW_FUZZ_CHECK(fdn::json::to_compact(shown_again) == written);
    LW_FUZZ_CHECK(again->packs.size() == feed->packs.size() && again->slots.size() == feed->slots.size());
    return 0;
}
