#pragma once
// Where this build's source and build folders are, for tests that read the tree's own files or
// leave pictures beside the build. They come from one compiled file rather than from definitions
// on every test: a definition holding a path would make every compilation of every test differ
// between two clones, and none of them could come from the compiler cache.
#include <string>

namespace fdn::test {

std::string source_dir();
std::string build_dir();

}  // namespace fdn::test
