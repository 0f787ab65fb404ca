/*
 * Checks the git helpers against real repositories in temporary folders and, for the text helpers,
 * against hand-made results. The fixture's git() prepares repositories and reads them back, while
 * the runner under test comes from system_git with an environment chosen by the test. The probes
 * turn a failing git into an answer such as no revision, kind none or not dirty; run_git returns a
 * failure to start as an error, which the output helpers pass on.
 */
#include <gtest/gtest.h>

#include "service_core/support_readers.hpp"
#include "support/git_fixture.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"
#include "workspace/git.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace fs = std::filesystem;

namespace {

std::string kind_of(const fdn::json::Value& vcs) { return vcs.find("kind")->as_string(); }

TEST(GitProbes, TopLevelGivesHeadAndEverythingElseGivesNothing) {
    fdn::test::TempDir tmp;
    auto git_runner = system_git(test_environment());
    const std::string head = make_repo(tmp / "repo");
    fs::create_directories(tmp / "empty-repo");
    git(tmp / "empty-repo", "init -q");
    fs::create_directories(tmp / "plain");
    // A path that differs in text from the top level but names the same folder, so comparing the
    // two as plain strings would miss it.
    fs::create_directory_symlink(tmp / "repo", tmp / "link");

    struct Case {
        std::string name;
        fs::path folder;
        // Empty means no revision and also kind none; a folder without a usable repository is an
        // answer, not an error.
        std::optional<std::string> revision;
    } cases[] = {
        {"top level", tmp / "repo", head},
        {"top level with trailing separator", fs::path((tmp / "repo").string() + "/"), head},
        {"top level through a link", tmp / "link", head},
        {"sub-folder of a working tree", tmp / "repo/src", std::nullopt},
        {"repository without commits", tmp / "empty-repo", std::nullopt},
        {"plain folder", tmp / "plain", std::nullopt},
        {"missing folder", tmp / "missing", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(git_rev_parse(*git_runner, c.folder), c.revision);
        auto detected = detect_vcs(*git_runner, c.folder);
        ASSERT_TRUE(detected) << detected.error().text;
        const auto& vcs = *detected;
        if (c.revision) {
            EXPECT_EQ(fdn::json::to_compact(vcs), "{\"headRevision\":\"" + *c.revision + "\",\"kind\":\"git\"}");
        } else {
            EXPECT_EQ(fdn::json::to_compact(vcs), "{\"kind\":\"none\"}");
        }
    }
}

TEST(GitProbes, DirtyOnlyWhenStatusPrintsSomething) {
    fdn::test::TempDir tmp;
    make_repo(tmp / "repo");
    fs::create_directories(tmp / "plain");
    auto git_runner = system_git(test_environment());
    EXPECT_FALSE(git_status_dirty(*git_runner, tmp / "repo").value());
    write_file(tmp / "repo/new.txt", "x");
    EXPECT_TRUE(git_status_dirty(*git_runner, tmp / "repo").value());
    // Git status cannot succeed in a plain or a missing folder, and that failure counts as not
    // dirty.
    EXPECT_FALSE(git_status_dirty(*git_runner, tmp / "plain").value());
    EXPECT_FALSE(git_status_dirty(*git_runner, tmp / "missing").value());
}

// The one test with the real failure behind the git-runner seam: no git on the service's PATH.
TEST(GitProbes, GitMissingFromPathAnswersNothingAndHelpersPassTheStartFailure) {
    fdn::test::TempDir tmp;
    make_repo(tmp / "repo");
    fs::create_directories(tmp / "bin");
    // PATH names one empty folder, so no git can be found there. The repository was made
    // beforehand by the fixture's own git.
    auto pathless = system_git(test_environment({{"PATH", (tmp / "bin").string()}}));

    EXPECT_EQ(git_rev_parse(*pathless, tmp / "repo"), std::nullopt);
    auto vcs = detect_vcs(*pathless, tmp / "repo");
    ASSERT_TRUE(vcs) << vcs.error().text;
    EXPECT_EQ(kind_of(*vcs), "none");
    EXPECT_FALSE(git_status_dirty(*pathless, tmp / "repo").value());

    GitOutput out = run_git(*pathless, tmp / "repo", {"status"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, kGitNotStarted);
    const std::string text = out.error().text;
    EXPECT_FALSE(text.empty());
    // The text is the bare reason without a prefix, and io_error_text below must hand on the same
    // words.
    EXPECT_EQ(text.find("cannot start git"), std::string::npos) << text;
    EXPECT_FALSE(git_stdout_lines(out));
    EXPECT_FALSE(git_exit_ok(out));
    EXPECT_EQ(io_error_text(git_stderr_text(out)), text);
}

TEST(GitProbes, GitDirInTheServiceEnvironmentIsIgnoredByEveryRun) {
    fdn::test::TempDir tmp;
    const std::string head = make_repo(tmp / "repo");
    // Two repositories made alike within one second can get the same first commit hash, so the
    // second commit keeps the heads apart.
    const std::string other_head = [&] {
        make_repo(tmp / "other");
        write_file(tmp / "other/b.txt", "b");
        git(tmp / "other", "add -A");
        git(tmp / "other", "commit -q -m second");
        std::string h = git(tmp / "other", "rev-parse HEAD");
        return std::string(fdn::trim_unicode_space(h));
    }();
    ASSERT_NE(head, other_head);
    // Makes the other repository dirty, so a status run that followed GIT_DIR would answer true
    // for the clean one.
    write_file(tmp / "other/untracked.txt", "u");

    auto redirected = system_git(
        test_environment({{"GIT_DIR", (tmp / "other/.git").string()}, {"GIT_WORK_TREE", (tmp / "other").string()}}));
    EXPECT_EQ(git_rev_parse(*redirected, tmp / "repo"), head);
    // The status probe too: the clean repo does not read as the dirty other one.
    EXPECT_FALSE(git_status_dirty(*redirected, tmp / "repo").value());
    // Not dirty is also the answer when git fails, so only a true here shows that the probe
    // reached the right repository.
    write_file(tmp / "repo/new.txt", "n");
    EXPECT_TRUE(git_status_dirty(*redirected, tmp / "repo").value());
}

// A folder inside a checkout without a repository of its own: every run finds none there, whatever
// ceiling the service's environment names; only the enclosing-tree probe sees the checkout above.
TEST(GitProbes, RunsInAFolderWithoutItsOwnRepositoryNeverReachTheOneAbove) {
    fdn::test::TempDir tmp;
    make_repo(tmp / "repo");
    write_file(tmp / "repo/user.txt", "user work");
    write_file(tmp / "repo/plain/p.txt", "p");
    fs::create_directories(tmp / "repo/plain/deeper");
    const std::string user_status = git(tmp / "repo", "status --porcelain");
    // An empty ceiling in the service's environment must not let a run climb to the enclosing
    // repository.
    for (const auto& env : {test_environment({}), test_environment({{"GIT_CEILING_DIRECTORIES", ""}})}) {
        auto runner = system_git(env);
        for (const fs::path& folder : {tmp / "repo/plain", tmp / "repo/plain/deeper", tmp / "repo/plain/"}) {
            SCOPED_TRACE(folder.string());
            EXPECT_FALSE(git_status_dirty(*runner, folder).value());
            for (const std::vector<std::string>& args : {std::vector<std::string>{"diff", "--name-status", "HEAD"},
                                                         std::vector<std::string>{"add", "-A"},
                                                         std::vector<std::string>{"rev-parse", "--show-toplevel"}}) {
                GitOutput out = run_git(*runner, folder, args);
                ASSERT_TRUE(out) << out.error().text;
                EXPECT_NE(out->exit_code, 0u) << args.front() << ": " << out->out;
            }
            EXPECT_EQ(enclosing_work_tree(*runner, folder), fs::canonical(tmp / "repo").string());
        }
        EXPECT_EQ(git(tmp / "repo", "status --porcelain"), user_status);
    }
    // The repository's own top level is still found.
    EXPECT_TRUE(git_rev_parse(*system_git(test_environment({})), tmp / "repo"));
}

TEST(GitHelpers, OutputLinesAndStderrText) {
    // A carriage return before the newline is dropped, blank lines are kept, and the last line
    // needs no newline. Empty output gives no lines, but a single newline gives one empty line.
    // The invalid byte FF becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD.
    struct Case {
        std::string out;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\nlast", {"a", "last"}},
        {"", {}},
        {"\n", {""}},
        {"bad\xff\n", {"bad\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        GitOutput out = GitFinished{0, c.out, ""};
        EXPECT_EQ(git_stdout_lines(out).value(), c.lines) << c.out;
    }
    GitOutput failed = GitFinished{128, "", "  fatal: nope \n"};
    EXPECT_EQ(git_stderr_text(failed).value(), "fatal: nope");
    // A value of false, since git ran and exited with 128; when git could not start there is no
    // value at all.
    EXPECT_FALSE(git_exit_ok(failed).value());
    EXPECT_EQ(io_error_text(git_stderr_text(failed)), "fatal: nope");
}

TEST(GitHelpers, SafeFileNames) {
    // Dots may stand inside or at the end but not first, so a..b passes and .. does not.
    // Separators, a colon, a space and non-ASCII letters are refused, as is the empty name.
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"runner.log", true}, {"a..b", true},   {"ends.", true},     {"A-z_09", true},
        {"", false},          {".hidden", false}, {"..", false},     {"a b", false},
        {"a/b", false},       {"a\\b", false},  {"a:b", false},      {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_safe_file_name(c.name), c.safe) << c.name;
}

}  // namespace
