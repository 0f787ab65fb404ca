#pragma once
// git as a child process, and the questions the workspace authority puts to it about a folder.
//
// Two forms: run_git removes GIT_DIR, GIT_WORK_TREE, GIT_COMMON_DIR and GIT_INDEX_FILE from the
// child's environment, so the folder alone decides the repository; run_git_plain passes the
// service's environment on unchanged. Both run "git -C <folder> <args...>" with standard input from
// the null device, capture both outputs whole, and wait without a time limit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/json.hpp"

namespace rediru {

// git could not be started; the operating system's message.
struct GitStartFailure {
    std::string text;
};

struct GitFinished {
    std::uint32_t exit_code = 0;
    std::string out;
    std::string err;
};

using GitOutput = std::variant<GitStartFailure, GitFinished>;

template <class T>
using GitResult = std::variant<GitStartFailure, T>;

GitOutput run_git(const std::filesystem::path& folder, const std::vector<std::string>& args);
GitOutput run_git_plain(const std::filesystem::path& folder, const std::vector<std::string>& args);

// HEAD of the folder only when the folder is the top level of a git working tree; else nothing.
std::optional<std::string> git_rev_parse(const std::filesystem::path& folder);
// True when "git status --porcelain" prints anything.
bool git_status_dirty(const std::filesystem::path& folder);
// {"kind":"git","headRevision":...} or {"kind":"none"}.
fdn::json::Value detect_vcs(const std::filesystem::path& folder);

GitResult<std::vector<std::string>> git_stdout_lines(const GitOutput& out);
GitResult<std::string> git_stderr_text(const GitOutput& out);
GitResult<bool> git_exit_ok(const GitOutput& out);

// The failure text of a git step: a start failure's message, or a text unchanged.
std::string io_error_text(const GitResult<std::string>& r);

// A single file-name component of ASCII letters, digits, "-", "_" and ".", not starting with ".".
bool is_safe_file_name(std::string_view name);

}  // namespace rediru
