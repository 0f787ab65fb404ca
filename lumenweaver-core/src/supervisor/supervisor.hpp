#pragma once
// What the shell core uses of the service supervisor: starting a pack's local service.
#include <cstdint>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

struct AppState;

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
fdn::Result<PackLaunch> launch_pack_service(AppState& state, std::string_view pack_id);

}  // namespace lwcore
