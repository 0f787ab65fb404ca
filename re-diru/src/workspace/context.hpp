#pragma once
// What the workspace authority works with: its live state behind the one mount-state lock, the base
// root its state root defaults to, and the seams it reads the world through. Start-up builds one
// and the workspace routes share it.
#include <memory>
#include <string>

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
    SharedMountState mounts;
};

}  // namespace rediru
