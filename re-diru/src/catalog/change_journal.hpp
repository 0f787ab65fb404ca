#pragma once
// A catalog change that moves folders or files before it writes the catalog (install, archive,
// restore) is whole only once the catalog is written. Before its first move it records what it is
// about to do in "_incoming/.catalog-change.json"; a process killed between the moves and the
// catalog's write leaves that record, and the next start (or the next catalog writer) settles it:
// when the catalog shows the change, what was left to do after the write is done; when it does not,
// the moves are put back, so the app is where the catalog says and the same request can run again.
//
// A change holds the lock of catalog changes (change_lock.hpp) from its settling and read of the
// catalog to the clearing of its record, so a record found while holding it belongs to a process
// that died.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/curation_steps.hpp"
#include "foundation/error.hpp"

namespace rediru {

struct CatalogChange {
    // Whether the change adds the apps to the catalog (install, restore) or takes them out (archive).
    bool adds = true;
    std::vector<std::string> app_ids;
    // In the order they are made; put back newest first.
    std::vector<FolderMove> moves;
    // Removed when the change is put back, after the moves (files the change wrote, or the upload
    // a move put back); folders removed only when empty.
    std::vector<std::filesystem::path> remove_on_undo;
    std::vector<std::filesystem::path> remove_empty_on_undo;
    // Removed when the catalog shows the change (what the change removes after its write).
    std::vector<std::filesystem::path> remove_on_done;
};

// What killed changes left, dealt with holding the lock of catalog changes (a change's first step,
// and the start's when it gets the lock): the copies of replaced bundles in the making and the
// unfinished writes of the change record are removed (every one is made holding the lock, so none
// is of a live change), then a record left is settled as below. Fails as settle_catalog_change.
fdn::Result<> settle_left_changes(const std::filesystem::path& agent_apps_root);

// Calls `act` with "_incoming"'s descriptor for each name there that `wanted` takes, once the listing
// has been read. "_incoming" is reached without following a link: with one in its place, or no folder,
// nothing is called.
void for_names_in_incoming(const std::filesystem::path& agent_apps_root,
                           const std::function<bool(std::string_view)>& wanted,
                           const std::function<void(int incoming, const char* name)>& act);

// The name a copy of a replaced bundle `copy_name` is written under in "_incoming" until it is whole.
std::string replaced_copy_part_name(std::string_view copy_name);

// Writes the record (replacing it atomically). A change begins only with no record left: callers
// settle first, holding the lock of catalog changes.
fdn::Result<> record_catalog_change(const std::filesystem::path& agent_apps_root, const CatalogChange& change);
// Removes the record once the change is whole (written or undone in full).
void clear_catalog_change(const std::filesystem::path& agent_apps_root);
// Settles a record a killed process left, as above, holding the lock of catalog changes; nothing to
// do without one. A record that cannot be read or a catalog that cannot be read fails, and the
// record stays for the next attempt.
fdn::Result<> settle_catalog_change(const std::filesystem::path& agent_apps_root);

}  // namespace rediru
