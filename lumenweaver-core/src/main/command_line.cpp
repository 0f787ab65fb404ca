/*
 * Separates the profile option from the other words while keeping the full argument list. For
 * "--profile a run", the override is "a", words holds "run" and args holds all three.
 */
#include "main/command_line.hpp"

#include <string_view>

#include "foundation/text.hpp"

namespace lwcore {

fdn::Result<CommandLine> parse_command_line(std::vector<std::string> args) {
    static constexpr std::string_view kOption = "--profile";
    static constexpr std::string_view kOptionEq = "--profile=";
    CommandLine line;
    bool seen = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string> value;
        if (arg == kOption) {
            // The next argument is taken whatever it looks like, so "--profile --profile=x" takes
            // "--profile=x" as the value and fails below on its leading dash.
            if (i + 1 < args.size()) value = args[++i];
        } else if (arg.starts_with(kOptionEq)) {
            value = arg.substr(kOptionEq.size());
        } else {
            line.words.push_back(arg);
            continue;
        }
        // The value is tested before the repetition.
        std::string trimmed = value ? std::string(fdn::trim_unicode_space(*value)) : std::string();
        if (!value || trimmed.empty() || trimmed.starts_with('-'))
            return fdn::fail("--profile requires a profile id");
        if (seen) return fdn::fail("--profile may be supplied only once");
        seen = true;
        line.profile_override = std::move(trimmed);
    }
    // Moved only after the loop, which reads the arguments by reference.
    line.args = std::move(args);
    return line;
}

}  // namespace lwcore
