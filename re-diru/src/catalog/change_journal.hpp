#pragma once
// A catalog change that moves folders or files before it writes the catalog (install, archive,
// restore) is whole only once the catalog is written. Before its first move it records what it is
// about to do in "_incoming/.catalog-change.json"; a process killed between the moves and the
// catalog's write leaves that record, and the next start (or the next catalog writer) settles it:
// when the catalog shows the change, what was left to do after the write is done; when it does not,
// the moves are put back, so the app is where the catalog says and the same request can run again.
//
// Every re-diru of one user shares the agent-apps root (the host profile's), whatever its state root:
// a change therefore holds the lock "_incoming/.catalog.lock" from its settling and read of the
// catalog to the clearing of its record, and a record found while holding it belongs to a process
// that died.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/curation_steps.hpp"
#include "foundation/error.hpp"
#include "foundation/fs.hpp"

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

// The lock of catalog changes on this agent-apps root, waited for while another process's change
// runs, at most kCatalogChangeWait: then 503 with a Retry-After, as for a lock that cannot be taken
// for want of descriptors or disk. Makes "_incoming" when missing.
inline constexpr std::chrono::seconds kCatalogChangeWait{60};
fdn::Result<fdn::FileLock> lock_catalog_changes(const std::filesystem::path& agent_apps_root);
// For the start: the lock when "_incoming" is there and no process holds the lock now; nothing
// otherwise (nothing is left to settle, or another re-diru is amid a change and settles for itself).
std::optional<fdn::FileLock> try_lock_catalog_changes(const std::filesystem::path& agent_apps_root);

// Writes the record (replacing it atomically). A change begins only with no record left: callers
// settle first, holding the lock of catalog changes.
fdn::Result<> record_catalog_change(const std::filesystem::path& agent_apps_root, const CatalogChange& change);
// Removes the record once the change is whole (written or undone in full).
void clear_catalog_change(const std::filesystem::path& agent_apps_root);
// Removes what writes of the record that a killed process began left beside it (the record itself,
// written whole or not at all, stays for settling). Holding the lock of catalog changes.
void remove_left_record_writes(const std::filesystem::path& agent_apps_root);
// Settles a record a killed process left, as above, holding the lock of catalog changes; nothing to
// do without one. A record that cannot be read or a catalog that cannot be read fails, and the
// record stays for the next attempt.
fdn::Result<> settle_catalog_change(const std::filesystem::path& agent_apps_root);

}  // namespace rediru
