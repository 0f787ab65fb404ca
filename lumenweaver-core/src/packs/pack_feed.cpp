/*
 * Builds the addresses of a target's pack feed and its assets, fetches the feed document, parses
 * it into PackFeed records and turns such records back into JSON. A load runs from address to
 * bounded request, status check and parse. The record descriptions at the top serve parsing alone,
 * while pack_feed_to_json writes its members out by hand, so a new feed member has to be added in
 * both places. No feed is kept between calls.
 */
#include "packs/pack_feed.hpp"

#include <chrono>

#include "foundation/json_record.hpp"
#include "foundation/utf8.hpp"
#include "transfer/download.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;

constexpr auto kSlotAsset = json::record<SlotAsset>("SlotAsset", json::Lenient, json::member<&SlotAsset::asset>("asset"),
                                                    json::member<&SlotAsset::sha256>("sha256"),
                                                    json::member<&SlotAsset::bytes>("bytes"));
// requires is a C++20 keyword, so the field is called requires_packs while the feed member keeps
// its own name.
constexpr auto kPackFeedEntry = json::record<PackFeedEntry>(
    "PackFeedEntry", json::Lenient, json::member<&PackFeedEntry::id>("id"), json::member<&PackFeedEntry::name>("name"),
    json::member<&PackFeedEntry::version>("version"), json::member<&PackFeedEntry::asset>("asset"),
    json::member<&PackFeedEntry::sha256>("sha256"), json::member<&PackFeedEntry::bytes>("bytes"),
    json::member<&PackFeedEntry::requires_packs>("requires").defaulted(),
    json::member<&PackFeedEntry::slots>("slots").defaulted(),
    json::member<&PackFeedEntry::total_bytes>("totalBytes").defaulted());
// Uses the two descriptions above for its nested records, so they have to be defined first.
constexpr auto kPackFeed = json::record<PackFeed>(
    "PackFeed", json::Lenient, json::member<&PackFeed::schema>("schema"), json::member<&PackFeed::channel>("channel"),
    json::member<&PackFeed::target>("target"), json::member<&PackFeed::slots>("slots", kSlotAsset).defaulted(),
    json::member<&PackFeed::packs>("packs", kPackFeedEntry));

}  // namespace

std::string pack_feed_url(std::string_view feed_base, std::string_view target) {
    return fill("{}/packs/{}/packs.json", feed_base, target);
}

std::string pack_asset_url(std::string_view feed_base, std::string_view target, std::string_view asset) {
    return fill("{}/packs/{}/{}", feed_base, target, asset);
}

// The parser's error is wrapped under one prefix, so a caller can tell a bad document from the
// unreachable and unreadable cases of load_pack_feed.
fdn::Result<PackFeed> parse_pack_feed(std::string_view text) {
    auto feed = json::read_record(text, kPackFeed);
    if (!feed) return fdn::fail(fdn::Error::context("pack feed malformed", feed.error().to_error()));
    return std::move(*feed);
}

fdn::Result<PackFeed> load_pack_feed(std::string_view feed_base, std::string_view target,
                                     const platform::Environment& env) {
    const std::string url = pack_feed_url(feed_base, target);
    DownloadClient client = TRY(download_client_for(url, env));
    // Both bounds have to be set before the request goes out: 30 seconds in total, and 10 * 1024 *
    // 1024 = 10485760 bytes for the response.
    client.request.total_timeout = std::chrono::seconds(30);
    client.request.max_response_bytes = kPackFeedLimit;
    auto response = fdn::http_request(client.request);
    const std::string shown = url_for_display(url);
    if (!response) {
        // Tested first and passed on with its own message, so a refused redirect is not reported
        // as an unreachable feed.
        if (response.error().refused_redirect) return fdn::fail(response.error().error());
        // Integer division leaves the class of the status: 200 to 299 give 2. With such a status
        // already received the server was reached and only the rest of the answer failed, hence
        // "unreadable".
        if (response.error().received && response.error().received->status / 100 == 2)
            return fdn::fail(fdn::Error::context("pack feed unreadable", response.error().error()));
        return fdn::fail(fdn::Error::context(fill("pack feed unreachable ({})", shown), response.error().error()));
    }
    // Only a 2xx answer carries the feed: a redirect the client does not follow (300, 304) has no
    // feed in its body either.
    if (response->status / 100 != 2)
        return fdn::fail(fill("pack feed unreachable ({}): HTTP status {}", shown, response->status));
    // The lossy conversion comes first, so stray bytes in the body are not by themselves a
    // transport failure; whatever is still wrong with the text is reported by the parser.
    return parse_pack_feed(fdn::utf8_lossy(response->body));
}

namespace {
json::Value texts(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& t : list) out.emplace_back(t);
    return out;
}
}  // namespace

// Built member by member: the page receives the members in the order of the records.
fdn::json::Value pack_feed_to_json(const PackFeed& feed) {
    // Slots are keyed by name and come from a std::map, so they are visited in name order; the
    // records inside them use OrderedObject to keep the order of the set calls.
    json::Object slots;
    for (const auto& [name, slot] : feed.slots) {
        json::OrderedObject s;
        s.set("asset", slot.asset).set("sha256", slot.sha256).set("bytes", slot.bytes);
        slots.emplace(name, std::move(s));
    }
    json::Array packs;
    for (const PackFeedEntry& e : feed.packs) {
        json::OrderedObject p;
        p.set("id", e.id).set("name", e.name).set("version", e.version).set("asset", e.asset);
        // The list goes out as "requires", the name the feed itself uses, so the output can be
        // read by kPackFeedEntry again.
        p.set("sha256", e.sha256).set("bytes", e.bytes).set("requires", texts(e.requires_packs));
        p.set("slots", texts(e.slots)).set("totalBytes", e.total_bytes);
        packs.emplace_back(std::move(p));
    }
    json::OrderedObject out;
    out.set("schema", feed.schema).set("channel", feed.channel).set("target", feed.target);
    out.set("slots", std::move(slots)).set("packs", std::move(packs));
    return out;
}

}  // namespace lwcore
