#pragma once
// Taking apps out of the live catalog into the archive root and putting them back, and the list of
// what the archive root holds. Layout under the agent-apps root:
//
//   _archive/curated-out-20260710/<category>/<appId>                      an archived app folder
//   _archive/curated-out-20260710/<category>/<appId>.catalog-entry.json   its removed catalog entry
//   _archive/superseded-<local stamp>/<category>/<appId>[.catalog-entry.json]
//                                         an older archived copy, pushed aside by a later archive
//
// Archive and restore hold the catalog writers' lock and the lock of catalog changes (shared with
// other re-diru on the same agent-apps root) from their first read to their catalog write,
// check every requested id before anything on disk changes, and move every folder they moved back
// when a later step fails.
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/json.hpp"

namespace rediru {

struct RestoredApp {
    std::string app_id;
    std::string category;
    std::filesystem::path from;
    std::filesystem::path to;
};
struct ArchivedApp {
    std::filesystem::path from;
    std::filesystem::path to;
    std::string category;
    fdn::json::Value entry;  // the catalog entry taken out of the catalog
};
// {"appId","category","from","to"} per app, same order.
std::vector<fdn::json::Value> format_restore_items(const std::vector<RestoredApp>& apps);
// Same, with "appId" copied from the catalog entry (null when it has none).
std::vector<fdn::json::Value> archived_entry_json(const std::vector<ArchivedApp>& apps);

// "<root>/_archive/curated-out-20260710", joined as one relative text.
std::filesystem::path archive_root(const std::filesystem::path& agent_apps_root);

// The whole archive of `app_ids`: the reply {"archiveRoot","archived","catalogBak","ok"}, or a
// refusal with its status (400 for the ids, 500 for the catalog read and moves, the guarded write's
// 409 or 500).
fdn::http::Task<fdn::Result<fdn::json::Value>> archive_catalog_apps(CatalogContext& ctx,
                                                                    std::vector<std::string> app_ids);

// The whole restore of `app_ids`: the reply {"ok","restored"}, or a refusal with its status (400 for
// the ids, 404 for an app the archive root lacks, 409 for a taken live folder and the catalog's
// refusals, 500 for entry files, moves and writes).
fdn::http::Task<fdn::Result<fdn::json::Value>> restore_catalog_apps(CatalogContext& ctx,
                                                                    std::vector<std::string> app_ids);

// {"archiveRoot","count","items","ok"}: every app folder in the archive root's category folders;
// what cannot be read is left out or shown as null. Fails only with the service's shortage (503 with
// its cause): what it could not read for want of descriptors or memory is never left out.
fdn::Result<fdn::json::Value> list_archived_apps(const std::filesystem::path& agent_apps_root);

}  // namespace rediru
