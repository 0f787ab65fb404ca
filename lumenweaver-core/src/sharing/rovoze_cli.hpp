#pragma once
// The worker's command-line program `rovoze`, as the shell's command-line word runs it.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

// The per-user launcher ~/.rovoze/bin/rovoze (home: HOME, else USERPROFILE); the error is
// "cannot locate the user home directory" when neither is set.
fdn::Result<std::filesystem::path> rovoze_launcher_path();

// Prepares the shell state (no profile override, no session broker), then runs the worker program
// with exactly these words and the shell's own standard streams, and waits for it. Result: its
// exit code.
fdn::Result<int> run_rovoze_cli_passthrough(const std::vector<std::string>& args);

}  // namespace lwcore
