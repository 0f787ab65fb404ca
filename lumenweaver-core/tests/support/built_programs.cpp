// The paths come from this file's own definitions (lumenweaver-core/CMakeLists.txt): on every test
// source instead, they would make each compilation differ between two clones, and none of them could
// come from the compiler cache.
#include "support/built_programs.hpp"

namespace lwcore::test {

std::filesystem::path shell_program() { return LWCORE_BIN; }

std::filesystem::path rediru_program() { return REDIRU_BIN; }

std::optional<std::filesystem::path> updater_build_key_dir() {
#ifdef LW_UPDATER_BUILD_KEY_DIR
    return std::filesystem::path(LW_UPDATER_BUILD_KEY_DIR);
#else
    return std::nullopt;
#endif
}

}  // namespace lwcore::test
