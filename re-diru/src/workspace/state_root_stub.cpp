/*
 * Picks LW_BASE_STATE_ROOT when it is set and not empty, else the given default; a relative value
 * ends the process with status 2.
 */
#include "workspace/state_root_stub.hpp"

#include <cstdio>
#include <cstdlib>

namespace rediru {
std::filesystem::path workspace_state_root(const std::filesystem::path& default_root) {
    const char* v = std::getenv("LW_BASE_STATE_ROOT");
    if (!v || !*v) return default_root;
    std::filesystem::path p(v);
    if (!p.is_absolute()) {
        std::fputs("FATAL: LW_BASE_STATE_ROOT must be an absolute directory\n", stderr);
        std::exit(2);
    }
    return p;
}
}  // namespace rediru
