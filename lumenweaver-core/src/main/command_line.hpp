#pragma once
// The shell's command line: the `--profile` option and the words that remain.
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"

namespace lwcore {

struct CommandLine {
    // The program path as the process was started with it (empty when it was not given).
    std::string program;
    // Every argument after the program path, in order, `--profile` and its value included.
    std::vector<std::string> args;
    // The arguments without the `--profile` option and its value; the first is the command word.
    std::vector<std::string> words;
    std::optional<std::string> profile_override;
};

// Scans the arguments once from the left for `--profile <id>` / `--profile=<id>`. The value is trimmed
// of Unicode white space; errors: "--profile requires a profile id", "--profile may be supplied only once".
fdn::Result<CommandLine> parse_command_line(std::vector<std::string> args);

}  // namespace lwcore
