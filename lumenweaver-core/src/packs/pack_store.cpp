/*
 * Turns the pack feed and the install-profile selection into JSON. One member table drives both
 * the text form and the value form of the selection, so a field added or renamed there changes
 * both at once.
 */
#include "packs/pack_store.hpp"

#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "packs/pack_feed.hpp"

namespace lwcore {

fdn::Result<fdn::json::Value> fetch_pack_feed(const std::string& feed_base, const std::string& target,
                                              const platform::Environment& env) {
    return pack_feed_to_json(TRY(load_pack_feed(feed_base, target, env)));
}

namespace {
constexpr auto kProfileSelection = fdn::json::record<ProfileSelection>(
    "ProfileSelection", fdn::json::Strict, fdn::json::member<&ProfileSelection::profile_id>("profileId"),
    fdn::json::member<&ProfileSelection::source>("source"),
    fdn::json::member<&ProfileSelection::default_packs>("defaultPacks"),
    fdn::json::member<&ProfileSelection::tray_faces>("trayFaces"),
    fdn::json::member<&ProfileSelection::first_run>("firstRun"));
}  // namespace

fdn::Result<std::string> serialize_profile_selection(const ProfileSelection& selection) {
    return fdn::json::record_to_indented(kProfileSelection, selection);
}

fdn::json::Value profile_selection_value(const ProfileSelection& selection) {
    // The record's own member order, which a plain object value would sort away.
    const fdn::json::Value members = fdn::json::record_to_value(kProfileSelection, selection);
    fdn::json::Value out = fdn::json::Value::ordered_object();
    // Walks the table rather than `members`, so the table's order decides the reply: `profileId`
    // comes first, where sorted names would start with `defaultPacks`. A member that `find` does
    // not return is left out.
    for (const auto& m : kProfileSelection.members)
        if (const auto* v = members.find(m.name)) out.set(m.name, *v);
    return out;
}

}  // namespace lwcore
