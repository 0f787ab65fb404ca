#pragma once
// What the shell core uses of the service supervisor: starting a pack's local service.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "records/installation.hpp"
#include "supervisor/supervisor_table.hpp"

namespace lwcore {

// What the supervisor works with: the installation it starts services from, and its table of the
// processes it started, read and changed only under the table's mutex.
struct SupervisorContext {
    const Installation& installation;
    std::mutex& table_mutex;
    SupervisorTable& table;
};

inline constexpr std::string_view kSupervisorNotAvailableCode = "SUPERVISOR_NOT_AVAILABLE";

enum class LaunchOutcome {
    // Started by this call and healthy.
    Spawned,
    AlreadyOurs,
    // The port was already served by a process this shell did not start: attached read-only.
    AdoptedForeign,
};

struct PackLaunch {
    std::uint16_t port = 0;
    LaunchOutcome outcome = LaunchOutcome::Spawned;
};

// Starts the pack's service unless it runs already and waits for its health check; no window.
fdn::Result<PackLaunch> launch_pack_service(const SupervisorContext& context, std::string_view pack_id);

// The folder a workbench switched to, recorded on its backend's entry when the table holds one for
// `pack_id` on `port`; none clears it. True when an entry was changed. Takes the table's mutex briefly.
bool record_service_workspace(const SupervisorContext& context, std::string_view pack_id, std::uint16_t port,
                              std::optional<std::string> dir);

// Works of the desktop commands (not in this build: they answer kSupervisorNotAvailableCode).
// stop_pack: stops the pack's service when this shell started it.
fdn::Result<fdn::json::Value> stop_pack(const SupervisorContext& context, const std::string& pack_id);
// service_status: one status object per manifest pack that has a service, in manifest order.
fdn::Result<fdn::json::Value> collect_service_status(const SupervisorContext& context);

}  // namespace lwcore
