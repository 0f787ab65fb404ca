/*
 * Builds git repositories for tests and a git whose runs can be held, all through shell commands
 * and small files. Repository commands pass through one helper that drops inherited git variables
 * and quotes the folder. That helper uses the shell runner, which reports a failing command to the
 * running test and still returns its output. The held git is a shell script that shares two marker
 * files with the test: `hold`, which the test creates and removes, and `waiting`, which the script
 * creates.
 */
#include "support/git_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace rediru::testing {

namespace fs = std::filesystem;

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so it ends the quoting, adds an
        // escaped quote and starts the quoting again: it's becomes 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

std::string sh(const std::string& command) {
    std::string full = command + " 2>&1";
    FILE* p = ::popen(full.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // A popen that failed counts as -1, so it misses the expected 0 too; otherwise this is the
    // wait status, 0 only for a normal exit with code 0.
    int rc = p ? ::pclose(p) : -1;
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    return out;
}

std::string git(const fs::path& dir, const std::string& args) {
    // "git -C ''" would run in the test's working folder, inside the developer's own checkout.
    if (dir.empty()) {
        ADD_FAILURE() << "fixture git without a folder: git " << args;
        return {};
    }
    // An inherited GIT_DIR, as git sets for its hooks, would win over -C and send the command to
    // another repository. The identity variables let a commit work on a machine with no git user
    // configured.
    return sh("env -u GIT_DIR -u GIT_WORK_TREE -u GIT_INDEX_FILE -u GIT_COMMON_DIR "
              "GIT_AUTHOR_NAME=Fixture GIT_AUTHOR_EMAIL=fixture@example.invalid "
              "GIT_COMMITTER_NAME=Fixture GIT_COMMITTER_EMAIL=fixture@example.invalid "
              "git -C " + quote(dir.string()) + " " + args);
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trimmed(const std::string& output) {
    // For "  ab\n" the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
    const auto first = output.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return output.substr(first, output.find_last_not_of(" \t\r\n") - first + 1);
}

std::string head_of(const fs::path& dir) {
    std::string head = git(dir, "rev-parse HEAD");
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    return head;
}

std::string make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    git(dir, "init -q -b main");
    write_file(dir / "README.md", "hello\n");
    write_file(dir / "src/a.txt", "a\n");
    git(dir, "add -A");
    git(dir, "commit -q -m first");
    std::string head = git(dir, "rev-parse HEAD");
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    return head;
}

HeldGitOnPath::HeldGitOnPath(const fs::path& folder) : folder_(folder) {
    // The real git's path is looked up now and written into the script, so the script does not
    // call itself once its folder leads the PATH.
    std::string real = sh("command -v git");
    while (!real.empty() && (real.back() == '\n' || real.back() == '\r')) real.pop_back();
    const std::string hold = quote((folder_ / "hold").string());
    write_file(folder_ / "git", "#!/bin/sh\n"
                                "if [ -e " + hold + " ]; then\n"
                                "  : > " + quote((folder_ / "waiting").string()) + "\n"
                                "  while [ -e " + hold + " ]; do sleep 0.02; done\n"
                                "fi\n"
                                "exec " + quote(real) + " \"$@\"\n");
    fs::permissions(folder_ / "git", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

std::string HeldGitOnPath::path_variable() const {
    const char* path = std::getenv("PATH");
    return folder_.string() + (path ? std::string(":") + path : std::string());
}

void HeldGitOnPath::hold() {
    std::error_code ec;
    // The old mark goes before `hold` appears. In the other order, a run starting between the two
    // steps could have its new mark deleted, and run_waiting() would stay false while it waits.
    fs::remove(folder_ / "waiting", ec);
    write_file(folder_ / "hold", "");
}

void HeldGitOnPath::release() {
    std::error_code ec;
    // Waiting runs notice this at their next 0.02 s poll. `waiting` is left in place, so
    // run_waiting() stays true until the next hold().
    fs::remove(folder_ / "hold", ec);
}

bool HeldGitOnPath::run_waiting() const {
    std::error_code ec;
    return fs::exists(folder_ / "waiting", ec);
}

}  // namespace rediru::testing
