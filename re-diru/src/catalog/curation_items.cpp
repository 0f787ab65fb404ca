// The items the archive and restore replies list, one per app moved.
#include "catalog/curation.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

using fdn::json::Value;

// The result has one item per app in the order given, with room reserved up front; an empty list
// gives an empty result.
std::vector<Value> format_restore_items(const std::vector<RestoredApp>& apps) {
    std::vector<Value> items;
    items.reserve(apps.size());
    for (const auto& app : apps) {
        items.push_back(Value::object()
                            .set("appId", app.app_id)
                            .set("category", app.category)
                            .set("from", path_text(app.from))
                            .set("to", path_text(app.to)));
    }
    return items;
}

std::vector<Value> archived_entry_json(const std::vector<ArchivedApp>& apps) {
    std::vector<Value> items;
    items.reserve(apps.size());
    for (const auto& app : apps) {
        // Stays null when the entry is no object or has no "appId". A value that is there is
        // copied as it stands, whatever its type, so the reply shows what the catalog entry held.
        Value app_id;
        if (app.entry.is_object()) {
            auto it = app.entry.as_object().find("appId");
            if (it != app.entry.as_object().end()) app_id = it->second;
        }
        // app_id is made anew for each app, so moving it out leaves nothing behind for the next.
        items.push_back(Value::object()
                            .set("appId", std::move(app_id))
                            .set("category", app.category)
                            .set("from", path_text(app.from))
                            .set("to", path_text(app.to)));
    }
    return items;
}

}  // namespace rediru
