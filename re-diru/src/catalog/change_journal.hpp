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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog/catalog_file.hpp"
#include "catalog/context.hpp"
#include "catalog/curation_steps.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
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

// The locks a catalog change holds from its settling and read of the catalog to the end of its
// record: this process's catalog writers' lock, then the lock of catalog changes on the agent-apps
// root (kept in this order, so that only one change of a process at a time waits for another's).
// As they go, how long they were held goes to the stop's estimate, and the moment to the pace of
// this process's next waits.
struct CatalogChangeLocks {
    struct HeldTime {
        CatalogContext* ctx = nullptr;
        CatalogStop::Clock::time_point since;
        HeldTime(CatalogContext& c) : ctx(&c), since(CatalogStop::Clock::now()) {}
        HeldTime(HeldTime&& other) noexcept : ctx(std::exchange(other.ctx, nullptr)), since(other.since) {}
        HeldTime& operator=(HeldTime&&) = delete;
        ~HeldTime() {
            if (!ctx) return;
            const auto now = CatalogStop::Clock::now();
            ctx->stop.note_held(now - since);
            ctx->last_change_end = now.time_since_epoch().count();
        }
    };
    HeldTime held;
    fdn::http::AsyncMutex::Guard writers;
    fdn::FileLock changes;
};

// Waits for both locks, at most ctx.change_wait in all from the call, the changes queued ahead in this
// process included: then 503 with a Retry-After, as for a lock that cannot be taken for want of
// descriptors or disk, naming whose changes filled the wait: "another process has been changing the
// catalog for <n> s; try again" when this process's changes waited for another's lock for half of it
// or more, else "this service has been making the catalog changes queued in front of this one for
// <n> s; try again". Makes "_incoming" when missing (and removes it again when the lock cannot be
// had).
//
// Turns between processes: while waiting for another process's lock a change holds the waiting flag
// "_incoming/.catalog.wait" (raised once it has waited a moment and found the flag free a moment, so
// that a busy process's next change leaves it to one waiting longer; at once by a change of a process
// that has made none lately), tries again every millisecond and touches the flag's modification
// time at each try; a change that finds the flag held by another process that moves lets that
// process go first, so that the lock passes between busy processes in turn and passes at once. A flag
// whose holder's process is stopped (paused, or stopped in a debugger) is passed by at once, and one
// not touched for a second (three on a disk that keeps whole seconds) is passed by whatever its
// holder, so that such a holder costs the others at most one turn in all, while a waiter that only
// runs late on a loaded machine keeps its turn. A change waiting beside the flag tries every
// millisecond when its process has made no change lately, else at a slower pace.
//
// Once the service has begun to stop, changes go on as CatalogStop says, one that finds another
// process holding the lock waiting its turn as before (but letting nobody go first), and end with the
// stopping failure (503) otherwise. The lock file and the flag of further names are taken as they
// are (never written); a link, a folder, a special file in the place of either, or a file that cannot
// be opened, fails with 500.
fdn::http::Task<fdn::Result<CatalogChangeLocks>> lock_catalog_changes(CatalogContext& ctx);
// For the start: the lock when "_incoming" is there and no process holds the lock now; nothing
// otherwise (nothing is left to settle, or another re-diru is amid a change and its next change
// settles).
std::optional<fdn::FileLock> try_lock_catalog_changes(const std::filesystem::path& agent_apps_root);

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

// A change's write of the catalog, holding the locks, after its moves: the test seam's pause, then
// the stopping failure (nothing written) when the stop's refusal moment has passed, else
// write_catalog, however long it takes (the change has begun its write, and the stop waits for its
// answer). The caller undoes its moves on any failure.
fdn::Result<> write_changed_catalog(CatalogContext& ctx, const std::filesystem::path& catalog_file,
                                    const LoadedCatalog& loaded, const fdn::json::Value& catalog);

}  // namespace rediru
