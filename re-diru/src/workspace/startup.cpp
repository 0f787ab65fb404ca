#include "workspace/startup.hpp"

#include "main/paths.hpp"

namespace rediru {

// PLACEHOLDER: zero mounts until the workspace lease manager fills these in.
fdn::Result<MountState> load_mount_state(std::string_view base_root) {
    (void)state_root(base_root);
    return MountState{};
}

fdn::Result<MountState> sweep_expired_leases(std::string_view, MountState state) { return state; }

}  // namespace rediru
