// The system's git: "git -C <folder> <args...>", standard input from the null device, both outputs
// captured whole, no time limit, the child's environment the one the runner was given.
#include <limits>

#include "foundation/process.hpp"
#include "workspace/git.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

// The variables through which git would be pointed at another repository than the folder's.
bool is_repository_variable(std::string_view name) {
    return name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "GIT_COMMON_DIR" || name == "GIT_INDEX_FILE";
}

class SystemGit final : public GitRunner {
public:
    explicit SystemGit(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}

    GitOutput run(const fs::path& folder, const std::vector<std::string>& args) const override {
        fdn::ProcessSpec spec;
        spec.program = "git";
        spec.args = {"-C", folder.native()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.inherit_environment = false;
        for (auto& [name, value] : env_->variables())
            if (!is_repository_variable(name)) spec.set_env.emplace_back(std::move(name), std::move(value));
        spec.stdout_to = fdn::Output::capture();
        spec.stderr_to = fdn::Output::capture();

        fdn::RunOptions options;
        options.capture_limit = std::numeric_limits<std::size_t>::max();
        auto run = fdn::run_process(spec, options);
        // The operating system's own words, without the runner's "cannot start git: " framing.
        if (!run)
            return fdn::fail(std::string(fdn::start_failure_cause(run.error(), spec.program)), 0,
                             std::string(kGitNotStarted));
        return GitFinished{static_cast<std::uint32_t>(run->exit_code), std::move(run->out), std::move(run->err)};
    }

private:
    std::shared_ptr<const Environment> env_;
};

}  // namespace

std::shared_ptr<const GitRunner> system_git(std::shared_ptr<const Environment> env) {
    return std::make_shared<const SystemGit>(std::move(env));
}

}  // namespace rediru
