#include "build_paths.hpp"

namespace fdn::test {

std::string source_dir() { return LW_SOURCE_DIR; }
std::string build_dir() { return LW_BUILD_DIR; }

}  // namespace fdn::test
