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

// The start of the service's stop as catalog changes see it: once begun, a change that has not taken
// the locks of catalog changes yet gives up, and begin() wakes every change waiting for them.
class CatalogStop {
public:
    CatalogStop() = default;
    CatalogStop(const CatalogStop&) = delete;
    CatalogStop& operator=(const CatalogStop&) = delete;

    void begin();
    bool begun() const { return begun_.load(); }
    // Ends once begin() has been called (at once when it has been). Its waiter leaves with it when
    // the wait is cancelled.
    fdn::http::Task<void> wait();

private:
    struct Waiter;
    std::atomic<bool> begun_{false};
    std::mutex mu_;
    std::vector<Waiter*> waiters_;  // under mu_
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
    // for the lock of catalog changes that other re-diru take too (change_journal.hpp); the
    // catalog's change guard still catches writers that take no lock.
    fdn::http::AsyncMutex catalog_writers;
    // How long a catalog change waits for these and for the lock of catalog changes, in all.
    std::chrono::milliseconds change_wait = kCatalogChangeWait;
    // Begun once the service begins to stop: a change not yet holding the locks of catalog changes
    // is then answered 503 at once, so that no change goes on whose client the stop may cut.
    CatalogStop stop;
    OtherProcessWaits other_process_waits;

    // Test seam: runs between a catalog writer's (install, archive, restore) read of the catalog and
    // its write, after an archive's or restore's folder moves. Empty in the program.
    std::function<void()> after_catalog_read;
};

}  // namespace rediru
