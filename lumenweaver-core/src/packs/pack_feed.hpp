#pragma once
// The pack feed: the catalogue of packs and shared store slots of one target under the feed base,
// fetched afresh by each reader.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"

namespace lwcore {

struct SlotAsset {
    std::string asset;
    std::string sha256;
    std::uint64_t bytes = 0;
};

struct PackFeedEntry {
    std::string id;
    std::string name;
    std::string version;
    std::string asset;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::vector<std::string> requires_packs;  // "requires"
    std::vector<std::string> slots;
    std::uint64_t total_bytes = 0;
};

struct PackFeed {
    std::string schema;
    std::string channel;
    std::string target;
    std::map<std::string, SlotAsset> slots;
    std::vector<PackFeedEntry> packs;
};

// Largest feed document read.
inline constexpr std::size_t kPackFeedLimit = 10 * 1024 * 1024;

// "<base>/packs/<target>/packs.json", joined as plain text.
std::string pack_feed_url(std::string_view feed_base, std::string_view target);
// "<base>/packs/<target>/<asset>".
std::string pack_asset_url(std::string_view feed_base, std::string_view target, std::string_view asset);

fdn::Result<PackFeed> parse_pack_feed(std::string_view text);
fdn::Result<PackFeed> load_pack_feed(std::string_view feed_base, std::string_view target,
                                     const platform::Environment& env);
// The feed as the launcher page receives it: every member in order, defaults written out.
fdn::json::Value pack_feed_to_json(const PackFeed& feed);

}  // namespace lwcore
