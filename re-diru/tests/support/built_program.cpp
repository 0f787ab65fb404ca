// The path is this file's own definition (re-diru/CMakeLists.txt): on the whole support library it
// would make each of its compilations differ between two clones, and none could come from the
// compiler cache.
#include "support/built_program.hpp"

namespace rediru::testing {

std::string rediru_program() { return REDIRU_BIN; }

}  // namespace rediru::testing
