#pragma once
// What the workspace authority works with: its live state behind the one mount-state lock, the base
// root its state root defaults to, the seams it reads the world through, and the capability re-check
// that its handlers make before a change on behalf of a signed request. Start-up builds one and the
// workspace routes share it.
#include <memory>
#include <string>

#include "rovoze_capability/gate/canonical_apply_recheck.hpp"
#include "service_core/clock.hpp"
#include "service_core/environment.hpp"
#include "service_core/guarded_state.hpp"
#include "workspace/git.hpp"
#include "workspace/records.hpp"

namespace rediru {

// The live state and the one lock that guards it; held across a grant, its git work and the
// state-file write. Waiters suspend; the work under the lock runs on the blocking pool.
using SharedMountState = GuardedState<MountState>;

struct WorkspaceContext {
    std::string base_root;                           // the host profile's baseRoot
    std::shared_ptr<const Environment> environment;  // LW_BASE_STATE_ROOT, read at every use
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const GitRunner> git;
    // Asked only for requests that carry a VerifiedCapabilityContext; none refuses them all.
    std::shared_ptr<const capability::CanonicalApplyRecheck> recheck;
    SharedMountState mounts;
};

}  // namespace rediru
