#pragma once
// The bootstrap: resource folder, runtime manifest, data folder, install profile, feed base and, on a
// full start, the profile marker, the bundled store links and the session broker.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "session_broker/session_broker.hpp"

namespace lwcore {

struct BootstrapOptions {
    std::optional<std::string> profile_override;
    // The desktop start and `start-pack`: persist an installer default, link the bundled store and
    // start the session broker.
    bool full_start = false;
};

// What the bootstrap found and started; the entry hands each part to the subsystems that own it.
struct BootedShell {
    // Fixed from here on, for the life of the process.
    std::shared_ptr<const Installation> installation;
    // Null unless the start was a full start.
    std::shared_ptr<SessionBrokerHandle> session_broker;
};

// Called once per process on the main thread before anything uses what it finds. Every variable it
// reads (LW_CORE_STAGE, LW_FEED_BASE, the known folders') comes from `env`.
fdn::Result<BootedShell> bootstrap_core(const BootstrapOptions& options, const platform::Environment& env);

}  // namespace lwcore
