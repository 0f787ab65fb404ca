#pragma once
// The worker's command-line program `rovoze`, as the shell's command-line word runs it.
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"

namespace lwcore {

// The per-user launcher ~/.rovoze/bin/rovoze (home: HOME, else USERPROFILE); the error is
// "cannot locate the user home directory" when neither is set.
fdn::Result<std::filesystem::path> rovoze_launcher_path(const platform::Environment& env);

// Runs the worker program of this installation with exactly these words and the shell's own standard
// streams, and waits for it. The entry prepares the shell state first (no profile override, no
// session broker). Result: the program's exit code.
fdn::Result<int> run_rovoze_cli_passthrough(const Installation& installation, const platform::Environment& env,
                                            const std::vector<std::string>& args);

}  // namespace lwcore
