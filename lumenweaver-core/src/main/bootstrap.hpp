#pragma once
// The bootstrap: resource folder, runtime manifest, data folder, install profile, feed base and, on a
// full start, the profile marker, the bundled store links and the session broker.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "commands/app_state.hpp"
#include "platform/environment.hpp"

namespace lwcore {

struct BootstrapOptions {
    std::optional<std::string> profile_override;
    // The desktop start and `start-pack`: persist an installer default, link the bundled store and
    // start the session broker.
    bool full_start = false;
};

// Called once per process on the main thread before anything uses the state. Every variable it
// reads (LW_CORE_STAGE, LW_FEED_BASE, the known folders') comes from `env`.
fdn::Result<std::shared_ptr<AppState>> bootstrap_core(const BootstrapOptions& options,
                                                      const platform::Environment& env);

}  // namespace lwcore
