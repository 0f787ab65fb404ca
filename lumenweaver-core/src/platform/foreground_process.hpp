#pragma once
// Runs a program in the foreground with the shell's own standard streams and waits for it.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore::platform {

// Starts `program` with `args` (an argument vector, never a shell line) and waits without a time
// limit. Result: its exit code, or 128+N when signal N ended it; the error is the system's text when
// it cannot be started. While it runs, the terminal's interrupt and quit keys are left to the child.
fdn::Result<int> run_in_foreground(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace lwcore::platform
