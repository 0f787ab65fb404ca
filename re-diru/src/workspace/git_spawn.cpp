// The system's git: "git -C <folder> <args...>", standard input from the null device, both outputs
// captured whole, no time limit, the child's environment the one the runner was given.
#include <limits>
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/git.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

// The variables through which git would be pointed at another repository than the folder's.
bool is_repository_variable(std::string_view name) {
    return name == "GIT_DIR" || name == "GIT_WORK_TREE" || name == "GIT_COMMON_DIR" || name == "GIT_INDEX_FILE";
}

// The folder's parent, as the system resolves it (git compares the ceiling with the real path of the
// folder it looks in); the written parent when the folder cannot be resolved, and git then fails on
// the folder anyway.
std::string ceiling_of(const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = folder.is_absolute() ? folder : fs::absolute(folder, ec);
    auto real = fdn::canonical_path(absolute.native());
    fs::path resolved = real ? fs::path(*real) : absolute.lexically_normal();
    if (!resolved.has_filename() && resolved.has_relative_path()) resolved = resolved.parent_path();
    return (resolved.has_relative_path() ? resolved.parent_path() : resolved).native();
}

class SystemGit final : public GitRunner {
public:
    explicit SystemGit(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}

    GitOutput run(const fs::path& folder, const std::vector<std::string>& args, GitReach reach) const override {
        fdn::ProcessSpec spec;
        spec.program = "git";
        spec.args = {"-C", folder.native()};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.inherit_environment = false;
        for (auto& [name, value] : env_->variables())
            if (!is_repository_variable(name) && name != "GIT_CEILING_DIRECTORIES")
                spec.set_env.emplace_back(std::move(name), std::move(value));
        // git looks for the repository in the folder and then upwards, but never goes up into a
        // ceiling: with the folder's parent as the only one, it finds the folder's own or none.
        if (reach == GitReach::own) {
            std::string ceiling = ceiling_of(folder);
            // The variable is a list split at ":"; a parent holding one could not be named in it.
            if (ceiling.find(':') != std::string::npos)
                return fdn::fail("cannot keep git to the repository of " + path_text(folder) +
                                     ": the path of its parent holds \":\"",
                                 0, std::string(kGitNotStarted));
            spec.set_env.emplace_back("GIT_CEILING_DIRECTORIES", std::move(ceiling));
        }
        spec.stdout_to = fdn::Output::capture();
        spec.stderr_to = fdn::Output::capture();

        fdn::RunOptions options;
        options.capture_limit = std::numeric_limits<std::size_t>::max();
        auto run = fdn::run_process(spec, options);
        // The operating system's own words, without the runner's "cannot start git: " framing; a
        // start that failed for want of descriptors or memory keeps its 503.
        if (!run)
            return fdn::fail(std::string(fdn::start_failure_cause(run.error(), spec.program)), run.error().status,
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
