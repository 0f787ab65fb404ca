// Starting git: "git -C <folder> <args...>", standard input from the null device, both outputs
// captured whole, no time limit.
#include <limits>
#include <string_view>

#include "foundation/process.hpp"
#include "workspace/git.hpp"

namespace rediru {

namespace fs = std::filesystem;

GitOutput spawn_git(const fs::path& folder, const std::vector<std::string>& args, bool clean) {
    fdn::ProcessSpec spec;
    spec.program = "git";
    spec.args = {"-C", folder.native()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    if (clean) {
        // The variables through which git would be pointed at another repository than the folder's.
        spec.unset_env = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE"};
    }
    spec.stdout_to = fdn::Output::capture();
    spec.stderr_to = fdn::Output::capture();

    fdn::RunOptions options;
    options.capture_limit = std::numeric_limits<std::size_t>::max();
    auto run = fdn::run_process(spec, options);
    // The operating system's own words, without the runner's "cannot start git: " framing.
    if (!run) return GitStartFailure{std::string(fdn::start_failure_cause(run.error(), spec.program))};
    return GitFinished{static_cast<std::uint32_t>(run->exit_code), std::move(run->out), std::move(run->err)};
}

}  // namespace rediru
