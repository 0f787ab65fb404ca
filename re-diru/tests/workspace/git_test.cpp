#include <gtest/gtest.h>

#include "fixture.hpp"
#include "main/support_readers.hpp"
#include "workspace/git.hpp"

using namespace rediru;
using namespace wstest;

namespace {

std::string kind_of(const fdn::json::Value& vcs) { return vcs.find("kind")->as_string(); }

TEST(GitProbes, TopLevelGivesHeadAndEverythingElseGivesNothing) {
    TempDir tmp;
    const std::string head = make_repo(tmp / "repo");
    fs::create_directories(tmp / "empty-repo");
    git(tmp / "empty-repo", "init -q");
    fs::create_directories(tmp / "plain");
    fs::create_directory_symlink(tmp / "repo", tmp / "link");

    struct Case {
        std::string name;
        fs::path folder;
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
        EXPECT_EQ(git_rev_parse(c.folder), c.revision);
        auto vcs = detect_vcs(c.folder);
        if (c.revision) {
            EXPECT_EQ(fdn::json::to_compact(vcs), "{\"headRevision\":\"" + *c.revision + "\",\"kind\":\"git\"}");
        } else {
            EXPECT_EQ(fdn::json::to_compact(vcs), "{\"kind\":\"none\"}");
        }
    }
}

TEST(GitProbes, DirtyOnlyWhenStatusPrintsSomething) {
    TempDir tmp;
    make_repo(tmp / "repo");
    fs::create_directories(tmp / "plain");
    EXPECT_FALSE(git_status_dirty(tmp / "repo"));
    write_file(tmp / "repo/new.txt", "x");
    EXPECT_TRUE(git_status_dirty(tmp / "repo"));
    EXPECT_FALSE(git_status_dirty(tmp / "plain"));
    EXPECT_FALSE(git_status_dirty(tmp / "missing"));
}

TEST(GitProbes, GitMissingFromPathAnswersNothingAndHelpersPassTheStartFailure) {
    TempDir tmp;
    make_repo(tmp / "repo");
    fs::create_directories(tmp / "bin");
    ScopedEnv path("PATH", (tmp / "bin").c_str());

    EXPECT_EQ(git_rev_parse(tmp / "repo"), std::nullopt);
    EXPECT_EQ(kind_of(detect_vcs(tmp / "repo")), "none");
    EXPECT_FALSE(git_status_dirty(tmp / "repo"));

    GitOutput out = run_git(tmp / "repo", {"status"});
    ASSERT_TRUE(std::holds_alternative<GitStartFailure>(out));
    const std::string text = std::get<GitStartFailure>(out).text;
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(std::holds_alternative<GitStartFailure>(git_stdout_lines(out)));
    EXPECT_TRUE(std::holds_alternative<GitStartFailure>(git_exit_ok(out)));
    EXPECT_EQ(io_error_text(git_stderr_text(out)), text);
}

TEST(GitProbes, GitDirInTheServiceEnvironmentIsIgnoredByTheCleanFormOnly) {
    TempDir tmp;
    const std::string head = make_repo(tmp / "repo");
    const std::string other_head = [&] {
        make_repo(tmp / "other");
        write_file(tmp / "other/b.txt", "b");
        git(tmp / "other", "add -A");
        git(tmp / "other", "commit -q -m second");
        std::string h = git(tmp / "other", "rev-parse HEAD");
        return std::string(trim_white_space(h));
    }();
    ASSERT_NE(head, other_head);
    write_file(tmp / "other/untracked.txt", "u");

    ScopedEnv dir("GIT_DIR", (tmp / "other/.git").c_str());
    ScopedEnv work("GIT_WORK_TREE", (tmp / "other").c_str());
    EXPECT_EQ(git_rev_parse(tmp / "repo"), head);
    // The plain form follows the inherited variables: the clean repo reads as the dirty other one.
    EXPECT_TRUE(git_status_dirty(tmp / "repo"));
}

TEST(GitHelpers, OutputLinesAndStderrText) {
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
        EXPECT_EQ(std::get<std::vector<std::string>>(git_stdout_lines(out)), c.lines) << c.out;
    }
    GitOutput failed = GitFinished{128, "", "  fatal: nope \n"};
    EXPECT_EQ(std::get<std::string>(git_stderr_text(failed)), "fatal: nope");
    EXPECT_FALSE(std::get<bool>(git_exit_ok(failed)));
    EXPECT_EQ(io_error_text(git_stderr_text(failed)), "fatal: nope");
}

TEST(GitHelpers, SafeFileNames) {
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
