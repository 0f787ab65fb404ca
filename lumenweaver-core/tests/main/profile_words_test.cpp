// The `profile` words through the built program: output, the marker they write, precedence.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "support/feed_server.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

// Standard output is compared with this text as a whole, so member order, the two-space indent and
// the final newline all count. The raw literal starts right at the brace and ends after a line
// break for that reason.
const std::string kFullDefault = R"({
  "profileId": "full",
  "source": "default",
  "defaultPacks": [
    "base",
    "flow"
  ],
  "trayFaces": [
    "home",
    "sharing",
    "quit"
  ],
  "firstRun": "home"
}
)";

// Builds the expected text for the compute profile by joining two raw literals around the source:
// "stored" gives the line `"source": "stored",`. The view is turned into a std::string first so
// that it can be joined with +.
std::string compute_selection(std::string_view source) {
    return R"({
  "profileId": "compute",
  "source": ")" + std::string(source) + R"(",
  "defaultPacks": [
    "base"
  ],
  "trayFaces": [
    "sharing",
    "quit"
  ],
  "firstRun": "sharing"
}
)";
}

// The two adjacent literals join into one line of output. The break before `<full|compute>` exists
// only in the source, and the single newline comes at the very end.
const std::string kUsage =
    "profile command failed: usage: lumenweaver-core [--profile full|compute] profile status | profile switch "
    "<full|compute> | profile ensure\n";

// Runs the program in a new sandbox for each row and compares both streams exactly. The rows put
// `--profile` before and after the word `profile`, with a separate value and with an equals sign,
// and expect the same selection from each form.
TEST(ProfileWords, StatusPrintsTheSelectionAndStoresNothing) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The last row wraps the id in a space, a tab and the ideographic space U+3000. It must still
    // select compute, so trimming has to cover more than ASCII blanks.
    const Case cases[] = {
        {{"profile"}, kFullDefault},
        {{"profile", "status"}, kFullDefault},
        {{"--profile", "compute", "profile", "status"}, compute_selection("cli-override")},
        {{"profile", "--profile=compute"}, compute_selection("cli-override")},
        {{"--profile", " \tcompute\u3000 ", "profile"}, compute_selection("cli-override")},
    };
    for (const auto& c : cases) {
        ShellSandbox box;
        auto r = box.run(c.args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // An override given on the command line is for that run only and must not turn into a
        // stored choice. The data folder is checked too, so a missing folder cannot be what
        // explains the missing marker.
        EXPECT_FALSE(fs::exists(box.marker()));
        EXPECT_TRUE(fs::is_directory(box.data_dir()));
    }
}

TEST(ProfileWords, SwitchWritesTheMarkerAtomicallyAndLaterStartsReadIt) {
    ShellSandbox box;
    // Both words must behave the same. They share one sandbox, so the first round creates the
    // marker and the second replaces an existing one.
    for (std::string word : {"switch", "set"}) {
        auto r = box.run({"profile", word, "compute"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, compute_selection("stored"));
        const std::string marker = read_file(box.marker());
        // regex_match must cover the whole file, so any extra member or trailing text fails. The
        // time is checked for its shape only, for example 2026-01-05T09:03:07Z, because its value
        // changes with each run.
        EXPECT_TRUE(std::regex_match(marker, std::regex("\\{\n  \"schema\": \"lumenweaver.install-profile.v1\",\n"
                                                        "  \"profileId\": \"compute\",\n"
                                                        "  \"updatedAt\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"\n"
                                                        "\\}\n")))
            << marker;
        // Nothing but the marker is left beside it: no temporary file.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(box.data_dir())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"profile.json"});
    }
    // A separate process with no profile argument must find the choice, which shows that it comes
    // from the file.
    auto status = box.run({"profile", "status"});
    EXPECT_EQ(status.out, compute_selection("stored"));
    // The command line wins over the marker.
    auto over = box.run({"--profile", "full", "profile"});
    EXPECT_EQ(over.exit_code, 0);
    // The marker still says compute, so full can come only from the command line. The source is
    // checked as well because full is also the built-in default, and the id alone would not tell
    // the two apart.
    EXPECT_NE(over.out.find("\"source\": \"cli-override\""), std::string::npos);
    EXPECT_NE(over.out.find("\"profileId\": \"full\""), std::string::npos);
}

TEST(ProfileWords, FailedSwitchLeavesNoTemporaryFile) {
    ShellSandbox box;
    // A folder in the marker's place reads as no marker, but nothing can be moved over it.
    fs::create_directories(box.marker() / "keep");
    // The new marker is moved into place by a rename, and renaming a plain file over a folder
    // fails with EISDIR. That is where the "Is a directory" in the expected message comes from.
    auto r = box.run({"profile", "switch", "compute"});
    EXPECT_EQ(r.exit_code, 1);
    // The selection must not be printed before the marker is in place, so a failed switch leaves
    // standard output empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "profile command failed: cannot atomically replace profile marker " + box.marker().string() +
                         ": Is a directory\n");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(box.data_dir())) names.push_back(e.path().filename().string());
    // The one name left is the folder set up above. A temporary file still there after the failed
    // move would show up as a second entry.
    EXPECT_EQ(names, std::vector<std::string>{"profile.json"});
    EXPECT_TRUE(fs::is_directory(box.marker() / "keep"));
}

// A temporary name holds the writer's process id and then a number. The sweep may remove a file
// only if the name has exactly that form and the process has ended. This test's own id serves as
// the live writer, since the test is running for as long as the program it starts.
TEST(ProfileWords, EveryStartSweepsTheTemporaryFilesOfKilledSwitches) {
    // 999999999 is above any process id the system hands out: its writer has ended.
    const std::string live = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {".profile.json.tmp-999999999-1700000000123456789", true},
        {".profile.json.tmp-999999999-0", true},
        {".profile.json.tmp-" + live + "-1700000000123456789", false},  // a write still in progress
        {".profile.json.tmp-x-1", false},
        {"profile.json.tmp-999999999-1", false},
        {".other.json.tmp-999999999-1", false},
    };
    // One word only reads the selection and the other writes it. Both must sweep, so the cleanup
    // cannot depend on a switch being made.
    for (const std::vector<std::string>& words : {std::vector<std::string>{"profile", "status"},
                                                  std::vector<std::string>{"profile", "switch", "compute"}}) {
        SCOPED_TRACE(words.back());
        ShellSandbox box;
        // The files are planted together in one sandbox, so the sweep has to pick among them by
        // name and by process.
        for (const auto& c : cases) write_file(box.data_dir() / c.name, "{");
        auto r = box.run(words);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        for (const auto& c : cases) EXPECT_EQ(fs::exists(box.data_dir() / c.name), !c.removed) << c.name;
    }
}

TEST(ProfileWords, ConcurrentSwitchesLeaveOneWholeMarker) {
    ShellSandbox box;
    std::vector<std::thread> threads;
    // The vector gets its full size before a thread starts. Each thread then writes to its own
    // element, and no element moves while the threads run.
    std::vector<RunResult> results(8);
    // The index is captured by value because the loop goes on changing it. Even indexes choose
    // compute and odd ones full, which makes four of each.
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = box.run({"profile", "switch", i % 2 ? "full" : "compute"}); });
    // The results may be read only after the joins, as the threads write to them until then.
    for (auto& t : threads) t.join();
    // Losing the race is not an error: a switch whose marker is replaced by a later one must still
    // exit with 0.
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string marker = read_file(box.marker());
    // Which switch comes last is not fixed, so either profile is accepted.
    EXPECT_TRUE(marker.find("\"profileId\": \"full\"") != std::string::npos ||
                marker.find("\"profileId\": \"compute\"") != std::string::npos)
        << marker;
    // One entry means that the marker is there and that none of the eight writers left its
    // temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(box.data_dir()), fs::directory_iterator()), 1);
    // A marker mixed from two writes would fail to parse and end this run with exit code 1.
    EXPECT_EQ(box.run({"profile"}).exit_code, 0);
}

TEST(ProfileWords, SwitchRepairsADamagedMarker) {
    ShellSandbox box;
    // A UTF-8 byte order mark followed by text that is not JSON.
    write_file(box.marker(), "\xEF\xBB\xBF{not json");
    auto broken = box.run({"profile", "status"});
    EXPECT_EQ(broken.exit_code, 1);
    // Only the start of the message is compared. What follows the colon is the detail of the parse
    // error, which this test leaves open.
    EXPECT_TRUE(broken.err.starts_with("profile command failed: install profile marker is malformed (" +
                                       box.marker().string() + "): "))
        << broken.err;
    // A switch must not depend on being able to read the old marker, or a damaged one could not be
    // replaced with this command.
    auto fixed = box.run({"profile", "switch", "full"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    EXPECT_NE(fixed.out.find("\"source\": \"stored\""), std::string::npos);
    EXPECT_EQ(box.run({"profile"}).exit_code, 0);
}

// Each row writes one marker and asks for the status. An empty `err` means that the run must
// succeed and print `out_contains`; otherwise it must fail with exactly that message.
TEST(ProfileWords, MarkerReadingRules) {
    struct Case {
        const char* name;
        std::string marker;  // empty: a folder named profile.json
        std::string out_contains;
        std::string err;
    };
    const std::string schema = "\"schema\": \"lumenweaver.install-profile.v1\"";
    // The extra member row also shows that `updatedAt` is not checked as a date, since "x" passes.
    // In the last row a valid marker is followed by 65536 spaces, so its size alone is the reason
    // for the refusal.
    const Case cases[] = {
        {"extra member", "{" + schema + ", \"profileId\": \"compute\", \"updatedAt\": \"x\", \"note\": 1}",
         "\"source\": \"stored\"", ""},
        {"folder", "", "\"source\": \"default\"", ""},
        {"v2 schema",
         R"({"schema": "lumenweaver.install-profile.v2", "profileId": "full", "updatedAt": "x"})", "",
         "profile command failed: unsupported install profile marker schema: lumenweaver.install-profile.v2\n"},
        {"unknown profile", "{" + schema + ", \"profileId\": \"gpu\", \"updatedAt\": \"x\"}", "",
         "profile command failed: install profile marker names unknown profile: gpu\n"},
        // Refused before it is read whole.
        {"larger than 64 KiB",
         "{" + schema + ", \"profileId\": \"compute\", \"updatedAt\": \"x\"}" + std::string(64 * 1024, ' '), "",
         "profile command failed: cannot read install profile marker {marker}: File too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSandbox box;
        if (c.marker.empty()) fs::create_directories(box.marker());
        else write_file(box.marker(), c.marker);
        auto r = box.run({"profile", "status"});
        if (c.err.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_NE(r.out.find(c.out_contains), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.exit_code, 1);
            // The marker's path is known only once the sandbox exists, so the table holds {marker}
            // in its place. Messages without it pass through unchanged.
            EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("\\{marker\\}"), box.marker().string()));
        }
    }
    // The marker lacks only `updatedAt`. Its value may be any text, as the table shows, but the
    // field itself must be present.
    ShellSandbox box;
    write_file(box.marker(), "{" + schema + ", \"profileId\": \"full\"}");
    auto r = box.run({"profile"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("missing field `updatedAt`"), std::string::npos) << r.err;
}

TEST(ProfileWords, InstallerDefaultIsPersistedOnlyByAFullStart) {
    ShellSandbox box;
    box.set_manifest(manifest_text({.install_profile = "compute"}));
    auto plain = box.run({"profile"});
    // The installer's choice is used and reported under its own source, yet looking at it stores
    // nothing.
    EXPECT_EQ(plain.out, compute_selection("installer-default"));
    EXPECT_FALSE(fs::exists(box.marker()));
    // A full start (here `start-pack`) stores the installer's choice for the next start.
    RunOptions o;
    // This start keeps running until it is stopped, so it goes through run_process with a text to
    // wait for. It takes the sandbox's environment so that it works on the same data as the runs
    // around it.
    o.program = shell_program();
    o.args = {"start-pack"};
    o.env = box.env();
    o.stop_when_out_contains = "running; Ctrl-C to stop\n";
    auto full = run_process(o);
    EXPECT_EQ(full.out, "running; Ctrl-C to stop\n");
    EXPECT_TRUE(fs::exists(box.marker()));
    // The profile is the same as before the full start, but its source has changed from
    // installer-default to stored.
    EXPECT_EQ(box.run({"profile"}).out, compute_selection("stored"));
}

TEST(ProfileWords, PrecedenceCommandLineThenMarkerThenInstallerDefault) {
    struct Case {
        const char* name;
        std::string install_profile;  // empty: absent
        std::string marker_profile;   // empty: no marker
        std::vector<std::string> args;
        std::string profile_id, source;
    };
    // Where two sources compete, they name different profiles, so the printed id shows which one
    // won. In the last row both the installer and the marker say compute, and only the command
    // line can give full.
    const Case cases[] = {
        {"nothing", "", "", {"profile"}, "full", "default"},
        {"installer", "compute", "", {"profile"}, "compute", "installer-default"},
        {"marker over installer", "compute", "full", {"profile"}, "full", "stored"},
        {"marker alone", "", "compute", {"profile"}, "compute", "stored"},
        {"command line over all", "compute", "compute", {"--profile=full", "profile"}, "full", "cli-override"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSandbox box;
        box.set_manifest(manifest_text({.install_profile = c.install_profile}));
        if (!c.marker_profile.empty())
            write_file(box.marker(), R"({"schema": "lumenweaver.install-profile.v1", "profileId": ")" +
                                         c.marker_profile + R"(", "updatedAt": "2026-01-05T09:03:07Z"})");
        auto r = box.run(c.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The two members are searched for as one piece, with the line break and indent between
        // them, so the id and the source must stand on neighbouring lines of the output.
        EXPECT_NE(r.out.find("\"profileId\": \"" + c.profile_id + "\",\n  \"source\": \"" + c.source + "\""),
                  std::string::npos)
            << r.out;
    }
}

TEST(ProfileWords, EnsureLooksForTheDefaultPacks) {
    ShellSandbox box;
    // The two default packs are found in different places: base as a folder bundled in the stage,
    // which needs no stamp, and flow as an installed pack in the data folder, which does. Blanks
    // around the version in the stamp do no harm.
    fs::create_directories(box.stage() / "packs" / "base");
    write_file(box.data_dir() / "packs" / "flow" / ".pack-version", " 1.0.0\n");
    auto ok = box.run({"profile", "ensure"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "profile full defaults already available\n");

    // A blank stamp is no install: the missing pack goes to the pack store.
    write_file(box.data_dir() / "packs" / "flow" / ".pack-version", " \n");
    // The feed answers properly but lists no packs. The failure is therefore that flow is not
    // offered, and not that the feed cannot be reached.
    FeedServer feed({{"/packs/linux-x86_64/packs.json",
                      {{200, R"({"schema":"1","channel":"stable","target":"linux-x86_64","packs":[]})"}}}});
    auto missing = box.run({"profile", "ensure"}, {{"LW_FEED_BASE", feed.base()}});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "profile command failed: pack flow not offered for linux-x86_64\n");

    // The compute profile needs only base, so the blank stamp of flow does not matter and no feed
    // is passed to this run.
    auto compute = box.run({"--profile", "compute", "profile", "ensure"});
    EXPECT_EQ(compute.out, "profile compute defaults already available\n");
}

// Base is bundled in each row, so the result depends only on the state in which `arrange` leaves
// flow.
TEST(ProfileWords, EnsureCountsOnlyUsablePacks) {
    struct Case {
        const char* name;
        std::function<void(const ShellSandbox&)> arrange;
        bool available;
    };
    const Case cases[] = {
        {"bundled folder reached through a link",
         [](const ShellSandbox& b) {
             // The real folder lies outside the stage, and a link to a folder must count as the
             // folder itself.
             fs::create_directories(b.root() / "elsewhere" / "flow");
             fs::create_directories(b.stage() / "packs");
             fs::create_directory_symlink(b.root() / "elsewhere" / "flow", b.stage() / "packs" / "flow");
         },
         true},
        {"installed and stamped",
         [](const ShellSandbox& b) { write_file(b.data_dir() / "packs" / "flow" / ".pack-version", "2.0.1"); }, true},
        {"installed but marked incomplete",
         [](const ShellSandbox& b) {
             // The stamp is the same as in the row above. The incomplete mark overrules it by
             // being there, even though the file is empty.
             write_file(b.data_dir() / "packs" / "flow" / ".pack-version", "2.0.1");
             write_file(b.data_dir() / "packs" / "flow" / ".pack-incomplete", "");
         },
         false},
        {"a stamp larger than 64 KiB",
         [](const ShellSandbox& b) {
             // Without its line breaks this stamp would read 2.0.1. At 5 + 65536 bytes it is over
             // the limit, so the pack counts as missing.
             write_file(b.data_dir() / "packs" / "flow" / ".pack-version", "2.0.1" + std::string(64 * 1024, '\n'));
         },
         false},
        {"a file in the pack's place", [](const ShellSandbox& b) { write_file(b.stage() / "packs" / "flow", "x"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSandbox box;
        // This must come before `arrange`, as the row with a plain file in the pack's place
        // creates nothing else in the stage.
        fs::create_directories(box.stage() / "packs" / "base");
        c.arrange(box);
        auto r = box.run({"profile", "ensure"});
        // A missing pack must give exit code 1 and no output. The error text is only shown when
        // the check fails and is not compared here.
        EXPECT_EQ(r.exit_code, c.available ? 0 : 1) << r.err;
        EXPECT_EQ(r.out, c.available ? "profile full defaults already available\n" : "");
    }
}

TEST(ProfileWords, ErrorsAndUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The prefix tells where the run stopped: "selection" for a badly formed `--profile` option,
    // "command" for an unknown id or wrong words. A value that starts with a dash counts as
    // missing. In the last row that is reported ahead of the repeated option, while `--profile a
    // --profile=b` is refused for the repetition before the unknown id "a" is.
    const Case cases[] = {
        {{"profile", "status", "extra"}, kUsage},
        {{"profile", "ensure", "now"}, kUsage},
        {{"profile", "switch"}, kUsage},
        {{"profile", "set", "a", "b"}, kUsage},
        {{"profile", "bogus"}, kUsage},
        {{"--profile", "full", "profile", "switch", "compute"},
         "profile command failed: profile switch cannot be combined with --profile; use one selection mechanism\n"},
        {{"profile", "switch", "gpu"}, "profile command failed: unknown install profile: gpu\n"},
        {{"--profile", "gpu", "profile"}, "profile command failed: unknown install profile: gpu\n"},
        {{"--profile"}, "profile selection failed: --profile requires a profile id\n"},
        {{"--profile="}, "profile selection failed: --profile requires a profile id\n"},
        {{"--profile", "-x"}, "profile selection failed: --profile requires a profile id\n"},
        {{"--profile", "a", "--profile=b"}, "profile selection failed: --profile may be supplied only once\n"},
        {{"--profile", "a", "--profile", "-x"}, "profile selection failed: --profile requires a profile id\n"},
    };
    for (const auto& c : cases) {
        ShellSandbox box;
        auto r = box.run(c.args);
        SCOPED_TRACE(c.err);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // A refused switch, whether for an unknown id or for being combined with `--profile`, must
        // not leave a marker behind.
        EXPECT_FALSE(fs::exists(box.marker()));
    }
}

}  // namespace
}  // namespace lwcore::test
