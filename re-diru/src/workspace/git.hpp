#pragma once
// git as a child process, and the questions the workspace authority puts to it about a folder.
//
// Every run goes through a GitRunner: the system's git in the service, a runner with faults of its
// own in tests. Every run removes GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR and GIT_INDEX_FILE from the
// child's environment, so the folder alone decides the repository: a service started with GIT_DIR
// set would otherwise commit, reset and clean in the repository that names, possibly the user's own.
// A run is "git -C <folder> <args...>" with standard input from the null device, both outputs
// captured whole, and no time limit. A run acts on the folder's own repository only: git does not
// look for one above the folder (a lease folder without a repository of its own may lie inside the
// user's checkout, which git would otherwise find and read or change), so such a run fails as git
// fails outside any repository. Only the probe for an enclosing working tree looks above.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "service_core/environment.hpp"
#include "service_core/os_error.hpp"

namespace rediru {

// The code of a git that could not be started; the error's text is the operating system's own.
inline constexpr std::string_view kGitNotStarted = "GIT_NOT_STARTED";

struct GitFinished {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
};

// A git that ran to its end, whatever its exit code; or the failure to start it (kGitNotStarted).
using GitOutput = fdn::Result<GitFinished>;

// How far git looks for the repository of the folder it is run in.
enum class GitReach {
    own,        // the folder's own repository, or none
    enclosing,  // also a working tree above the folder, as git itself would find it
};

class GitRunner {
public:
    virtual ~GitRunner() = default;
    virtual GitOutput run(const std::filesystem::path& folder, const std::vector<std::string>& args,
                          GitReach reach) const = 0;
};

// The git found on the PATH of `env`, which is also the environment the child gets.
std::shared_ptr<const GitRunner> system_git(std::shared_ptr<const Environment> env);

GitOutput run_git(const GitRunner& git, const std::filesystem::path& folder, const std::vector<std::string>& args);

// HEAD of the folder only when the folder is the top level of a git working tree; else nothing.
// Fails only when the service itself ran short: git could not be started, or the folder resolved,
// for want of descriptors or memory (503 with the system's cause). That says nothing of the folder,
// so it is never read as "no repository". A git that ran, and a git that is missing, answer.
fdn::Result<std::optional<std::string>> git_head_of_root(const GitRunner& git, const std::filesystem::path& folder);
// The same with a shortage read as nothing, where the revision is only shown, never kept as a fact.
std::optional<std::string> git_rev_parse(const GitRunner& git, const std::filesystem::path& folder);
// The top level of the working tree that the folder lies inside, when that is not the folder itself:
// git run in the folder would act on that repository above it. Nothing when the folder is a top
// level, is missing, or lies in no working tree. Fails as git_head_of_root does.
fdn::Result<std::optional<std::string>> enclosing_work_tree(const GitRunner& git, const std::filesystem::path& folder);
// True when "git status --porcelain" prints anything. Fails as git_head_of_root does: a git that
// could not be started says nothing of whether the folder is clean.
fdn::Result<bool> git_status_dirty(const GitRunner& git, const std::filesystem::path& folder);
// {"kind":"git","headRevision":...} or {"kind":"none"}; fails as git_head_of_root does, and what a
// mount has stored then stays.
fdn::Result<fdn::json::Value> detect_vcs(const GitRunner& git, const std::filesystem::path& folder);

// The failure of a git step that did not succeed: `what` with status 500; when git could not be
// started for want of descriptors or memory, "<what>: <the system's cause>" with 503 (the service's
// shortage, which passes).
fdn::Error git_step_failure(std::string what, const GitOutput& out);

// Standard output as lines (CR before LF dropped, invalid UTF-8 replaced), standard error as
// trimmed text, whether the exit code was 0; each passes a start failure on.
fdn::Result<std::vector<std::string>> git_stdout_lines(const GitOutput& out);
fdn::Result<std::string> git_stderr_text(const GitOutput& out);
fdn::Result<bool> git_exit_ok(const GitOutput& out);
// `git diff --name-status` output: one {"path","status"} object per line that holds a TAB.
std::vector<fdn::json::Value> collect_diff_entries(std::string_view output);

// The failure text of a git step: a start failure's message, or a text unchanged.
std::string io_error_text(const fdn::Result<std::string>& r);

// A single file-name component of ASCII letters, digits, "-", "_" and ".", not starting with ".".
bool is_safe_file_name(std::string_view name);

}  // namespace rediru
