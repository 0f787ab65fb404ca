#pragma once
// What the app catalog works with: the host profile's folders, peers and registry path, the seams
// it reads the world through, the HTTP and probe clients, the service's own port, and the one lock
// of this process's catalog writers. Start-up builds one and the catalog routes share it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/executors.hpp"
#include "service_core/child_descriptors.hpp"
#include "service_core/clock.hpp"
#include "service_core/environment.hpp"
#include "service_core/outbound_client.hpp"

namespace rediru {

// How long a catalog change waits for the changes ahead of it, of this process and of others.
inline constexpr std::chrono::seconds kCatalogChangeWait{60};

// How long before the stop cuts the connections left the changes it cannot make are answered: time
// enough for the change holding the locks to end, so that the stop ends by the cut (the changes'
// connections are held until answered in any case, see CatalogStop).
inline constexpr std::chrono::seconds kStopAnswerMargin{2};

// The service's stop as catalog changes see it. Once begun, changes go on taking the locks of catalog
// changes in turn, whoever holds them now (this process's changes or another's), until the refusal
// moment, kStopAnswerMargin before the connections are cut: then every change not holding them yet
// ends with the stopping failure, as does one that would take them without time enough left for a
// change of this process (the longest of the last few), and one past that moment before its catalog
// write (its moves undone). A change's request holds its connection until answered from the moment
// it has come whole (routes.cpp), so the stop cuts none of them: one past its last check before the
// write is made however long the disk takes, and the stop waits for its answer.
class CatalogStop {
public:
    using Clock = std::chrono::steady_clock;
    CatalogStop() = default;
    CatalogStop(const CatalogStop&) = delete;
    CatalogStop& operator=(const CatalogStop&) = delete;

    // The stop begins; what connections are open at `cut` are closed then.
    void begin(Clock::time_point cut);
    bool begun() const { return begun_.load(); }
    // Whether a change that would hold the locks `held` from now ends past the refusal moment (once
    // begun; never before).
    bool too_late(Clock::duration held = {}) const;
    // Ends at the refusal moment (never without a stop). Its waiter leaves with it when the wait is
    // cancelled.
    fdn::http::Task<void> wait();

    // How long a change held the locks; the longest of the last kHeldKept is what a change taking
    // them during the stop must have left.
    void note_held(Clock::duration held);
    Clock::duration longest_held() const;

private:
    static constexpr std::size_t kHeldKept = 8;
    struct Waiter;
    std::atomic<bool> begun_{false};
    std::atomic<Clock::rep> refuse_at_{0};  // since the clock's epoch; set before begun_
    mutable std::mutex mu_;
    std::vector<Waiter*> waiters_;  // under mu_
    Clock::duration held_[kHeldKept]{};  // under mu_
    std::size_t next_held_ = 0;           // under mu_
};

// How long, in sum, this process's catalog changes have waited for the lock of catalog changes while
// another process held it. Only the change holding this process's writers' lock waits for that lock,
// so one wait at a time is counted; a change refused at its bound tells by the sum over its own wait
// whose changes it waited for.
class OtherProcessWaits {
public:
    void begin();
    void end();
    // The sum, a wait in progress counted up to now.
    std::chrono::steady_clock::duration total() const;

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::duration total_{};
    std::optional<std::chrono::steady_clock::time_point> since_;
};

// Who holds the waiting flag of catalog changes, as this process's changes last found out
// (waiting_flag.hpp).
class WaitingFlagHolder;

struct CatalogContext {
    std::string agent_apps_root;        // lwAgentAppsRoot: the catalog, category folders, _incoming
    std::string projects_root;          // lwProjectsRoot (may be empty)
    std::string tessery_root;           // tesseryRoot: the factory's component index lies under it
    std::string service_registry_path;  // serviceRegistryPath (may be empty)
    std::string base_root;              // baseRoot: the state root when LW_BASE_STATE_ROOT is unset
    std::string runtime_manager_base;   // runtimeManagerBase: serves the console
    std::string tessery_base;           // tesseryBase: serves the app-instance projection
    std::shared_ptr<const Environment> environment;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const OutboundClient> http_client;   // 5 s per request
    std::shared_ptr<const OutboundClient> probe_client;  // 1.2 s per request, for port probes
    std::uint16_t own_port = 0;  // the port re-diru listens on: probed without a connection
    // What started registry services may hold of the descriptors, shared with the runs.
    std::shared_ptr<ChildDescriptors> child_descriptors;

    // Every catalog writer of this process (install; archive and restore) holds it from its read of
    // the catalog to its write, so they never race each other and only one of them at a time waits
    // for the lock of catalog changes that other re-diru take too (change_lock.hpp); the
    // catalog's change guard still catches writers that take no lock.
    fdn::http::AsyncMutex catalog_writers;
    // How long a catalog change waits for these and for the lock of catalog changes, in all.
    std::chrono::milliseconds change_wait = kCatalogChangeWait;
    // Begun once the service begins to stop: the changes it has taken go on while there is time to
    // answer them, and the rest are answered 503; the stop cuts the connection of none of them.
    CatalogStop stop;
    // Whether a change waiting for another process's lock of catalog changes raises the waiting flag
    // and one finding it raised lets that process go first (change_lock.hpp). Off only for the
    // benchmark that measures what the turns cost (LW_BENCH_CATALOG_NO_TURNS).
    bool turns = true;
    OtherProcessWaits other_process_waits;
    // When this process's last catalog change let go of its locks (the steady clock's count): a
    // process that has not changed the catalog lately waits for its turn at the quickest pace.
    std::atomic<std::chrono::steady_clock::rep> last_change_end{0};
    // Made by the first change that waits for another process's lock, and used only by the change
    // holding catalog_writers, so that a holder found once serves the changes after it too.
    std::shared_ptr<WaitingFlagHolder> waiting_flag_holder;

    // Test seam: runs between a catalog writer's (install, archive, restore) read of the catalog and
    // its write, after an archive's or restore's folder moves. Empty in the program.
    std::function<void()> after_catalog_read;
};

}  // namespace rediru
