#pragma once
// Every re-diru of one user shares the agent-apps root (the host profile's), whatever its state root:
// a catalog change therefore holds the lock "_incoming/.catalog.lock" from its settling and read of
// the catalog to the clearing of its record (change_journal.hpp), and a record found while holding it
// belongs to a process that died. Changes waiting for another process's lock take turns through the
// waiting flag (waiting_flag.hpp).
#include <filesystem>
#include <optional>
#include <utility>

#include "catalog/context.hpp"
#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/fs.hpp"

namespace rediru {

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

}  // namespace rediru
