#pragma once
// Runs a program in the foreground with the shell's own standard streams and waits for it.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "platform/environment.hpp"

namespace lwcore::platform {

// Starts `program` with `args` (an argument vector, never a shell line) and the environment `base`
// (the shell's, handed down) with `env` added (replacing variables of the same names), and waits without a time limit. Result: its
// exit code, or 128+N when signal N ended it; the error is the system's text when it cannot be
// started. While it runs, the terminal's interrupt and quit keys are left to the child.
//
// The child is the terminal's foreground program in our process group, and no job of ours: it is
// the user's own command, and what it starts (a service) is meant to outlive this short-lived word.
fdn::Result<int> run_in_foreground(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   const Environment& base,
                                   const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace lwcore::platform
