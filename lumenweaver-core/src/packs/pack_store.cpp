#include "packs/pack_store.hpp"

#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "packs/pack_feed.hpp"

namespace lwcore {

fdn::Result<void> install_pack_from_feed(const Installation&, const std::vector<std::string>&) {
    return fdn::fail("installing packs from the pack feed is not available yet in this build", 0,
                     std::string(kPackStoreNotAvailableCode));
}

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kPackStoreNotAvailableCode));
}
}  // namespace

fdn::Result<fdn::json::Value> fetch_pack_feed(const std::string& feed_base, const std::string& target) {
    return pack_feed_to_json(TRY(load_pack_feed(feed_base, target)));
}

fdn::Result<fdn::json::Value> install_pack_with_progress(const PackInstallRequest&, const PackProgressSink&) {
    return not_yet("installing packs from the pack feed");
}

fdn::Result<std::string> serialize_profile_selection(const ProfileSelection& selection) {
    namespace json = fdn::json;
    static constexpr auto kProfileSelection = json::record<ProfileSelection>(
        "ProfileSelection", json::Strict, json::member<&ProfileSelection::profile_id>("profileId"),
        json::member<&ProfileSelection::source>("source"),
        json::member<&ProfileSelection::default_packs>("defaultPacks"),
        json::member<&ProfileSelection::tray_faces>("trayFaces"),
        json::member<&ProfileSelection::first_run>("firstRun"));
    return json::record_to_indented(kProfileSelection, selection);
}

}  // namespace lwcore
