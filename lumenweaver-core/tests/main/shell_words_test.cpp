// The entry's command-line words, the runtime manifest check and the fatal start error, through the
// built program.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "support/fake_worker_program.hpp"
#include "support/feed_server.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

// The same installed copy runs twice with only the manifest changed, so the version alone accounts
// for the refusal and for the later success.
TEST(RuntimeManifestCheck, InstalledPayloadMustCarryTheShellVersion) {
    ShellSandbox box;
    const fs::path exe = install_copy(box, manifest_text({.version = "1.3.200"}));
    auto status = run_installed(box, exe, {"profile", "status"});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_EQ(status.err, "profile command failed: " + kVersionMismatch + "\n");
    // The refusal has to come before the first write to the data folder.
    EXPECT_FALSE(fs::exists(box.data_dir()));

    // Without options the text carries 1.3.114, the version that kVersionMismatch gives for the
    // shell.
    write_file(exe.parent_path() / "runtime-manifest.json", manifest_text());
    auto matching = run_installed(box, exe, {"profile", "status"});
    EXPECT_EQ(matching.exit_code, 0) << matching.err;
    EXPECT_EQ(matching.err, "");
    EXPECT_NE(matching.out.find("\"profileId\": \"full\""), std::string::npos);
}

TEST(RuntimeManifestCheck, ProductNameMustBeOneFolderName) {
    const std::string rule =
        " is not one plain folder name (it must not be empty, \".\" or \"..\", nor hold \"/\" or NUL)\n";
    struct Case {
        std::string json_name;  // as written in the manifest
        // The refused empty name is not mistaken for an accepted one, because its shown form is
        // two quote characters and not an empty string.
        std::string shown;      // "": accepted
    };
    // Dots are refused only when they are the whole name: `Lumen weaver..` and `.Lumenweaver`
    // pass. The NUL case holds a JSON escape, which the error message shows escaped again.
    const Case cases[] = {
        {"../x", R"("../x")"},
        {"/proc/lw-elsewhere", R"("/proc/lw-elsewhere")"},
        {"Lumen\\u0000weaver", R"("Lumen\u0000weaver")"},
        {"a/b", R"("a/b")"},
        {"", R"("")"},
        {".", R"(".")"},
        {"..", R"("..")"},
        {"Lumen weaver..", ""},
        {".Lumenweaver", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_name);
        ShellSandbox box;
        box.set_manifest(manifest_text({.product_name = c.json_name}));
        auto r = box.run({"profile", "status"});
        if (c.shown.empty()) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "profile command failed: runtime manifest malformed (" +
                             (box.stage() / "runtime-manifest.json").string() + "): core.productName " + c.shown + rule);
        // No data folder anywhere: neither the usual one nor one the name would have led to.
        EXPECT_TRUE(fs::is_empty(box.xdg_data()));
        // Joined to the XDG data folder, `../x` would end at `x` in the sandbox's root, which the
        // check of that folder alone would not notice.
        EXPECT_FALSE(fs::exists(box.root() / "x"));
    }
}

TEST(RuntimeManifestCheck, AManifestOverOneMebibyteIsRefusedBeforeParsing) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    // Both sides of the limit: 1048576 bytes are accepted, 1048577 are not.
    const Case cases[] = {{1024 * 1024, true}, {1024 * 1024 + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ShellSandbox box;
        std::string text = manifest_text();
        // Spaces after the closing brace are legal JSON, so the padded text stays valid and its
        // size is the only thing that differs between the two cases.
        text.resize(c.size, ' ');
        box.set_manifest(text);
        auto r = box.run({"profile", "status"});
        if (c.accepted) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 1);
        // The message is that of a failed read, not the "malformed" one that parse errors get.
        EXPECT_EQ(r.err, "profile command failed: cannot read runtime manifest " +
                             (box.stage() / "runtime-manifest.json").string() + ": it is larger than 1048576 bytes\n");
    }
}

// The version difference that stops an installed copy is only a warning here, because run() names
// the stage through LW_CORE_STAGE. The word still does its work and exits with 0.
TEST(RuntimeManifestCheck, DeveloperStageOnlyWarnsAboutAnotherVersion) {
    ShellSandbox box;
    box.set_manifest(manifest_text({.version = "1.3.200"}));
    auto r = box.run({"profile", "status"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "[lumenweaver-core] WARNING: developer stage payload is 1.3.200 while this shell is 1.3.114\n");
    EXPECT_NE(r.out.find("\"profileId\": \"full\""), std::string::npos);

    // Versions are compared without trimming: the trailing space makes this another version, and
    // it shows up as the double space in the expected warning.
    box.set_manifest(manifest_text({.version = "1.3.114 "}));
    EXPECT_EQ(box.run({"profile"}).err,
              "[lumenweaver-core] WARNING: developer stage payload is 1.3.114  while this shell is 1.3.114\n");
}

TEST(RuntimeManifestCheck, MissingUnreadableAndMalformedManifests) {
    ShellSandbox box;
    const fs::path path = box.stage() / "runtime-manifest.json";
    // The sandbox's constructor has already written a manifest, so the missing case has to be made
    // by hand.
    fs::remove(path);
    const std::string not_found =
        "runtime manifest not found at " + path.string() + ". This build is incomplete \u2014 the stager did not run.";
    EXPECT_EQ(box.run({"profile"}).err, "profile command failed: " + not_found + "\n");
    fs::create_directories(path);  // a folder of that name is not the manifest either
    // Another word gives the same detail behind its own prefix, "install failed" in place of
    // "profile command failed".
    EXPECT_EQ(box.run({"install-pack"}).err, "install failed: " + not_found + "\n");
    // The folder has to go before set_manifest() below can write a file under that name.
    fs::remove(path);

    struct Case {
        const char* name;
        std::string text;
        std::string detail;
    };
    std::string ok = manifest_text();
    // Works on a fresh copy of the valid text and changes the first match only, so each case has a
    // single fault. A fragment that is not found makes std::string::replace throw, which keeps a
    // case from silently testing the unchanged manifest.
    auto replace = [&](std::string from, std::string to) {
        std::string t = ok;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Apart from the trailing text, each edit leaves well-formed JSON, so the fault lies in the
    // fields. For the wrong record type, `node` becomes 5 and the old object's members move under
    // an unknown member `x`. Port 70000 lies above 65535, the largest port number.
    const Case cases[] = {
        {"missing health", replace(R"(, "health": "/api/health")", ""), "missing field `health`"},
        {"port too large", replace(R"("port": 3200)", R"("port": 70000)"), "70000"},
        {"negative port", replace(R"("port": 3200)", R"("port": -1)"), "-1"},
        {"null bytes", replace(R"("bytes": 12)", R"("bytes": null)"), "u64"},
        {"duplicate id", replace(R"("id": "flow",)", R"("id": "flow", "id": "flow",)"), "duplicate field `id`"},
        {"trailing text", ok + "x", "trailing characters"},
        {"wrong record type", replace(R"("node": {)", R"("node": 5, "x": {)"), "struct NodeInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        box.set_manifest(c.text);
        auto r = box.run({"profile"});
        EXPECT_EQ(r.exit_code, 1);
        // The position moves with each edit, so the test fixes only the start of the message, the
        // detail and the presence of a line number.
        const std::string prefix = "profile command failed: runtime manifest malformed (" + path.string() + "): ";
        EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
        EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" at line "), std::string::npos) << r.err;
    }

    // Unknown members, a null entry and a profile id given twice (the later one counts) are fine.
    box.set_manifest(replace(R"("compute": {"defaultPacks": ["base"])",
                             R"("compute": {"defaultPacks": [], "trayFaces": ["home"], "firstRun": "home"},
                                "compute": {"defaultPacks": ["base"])"));
    // The inserted `compute` says `home` and the one after it says `sharing`, so `sharing` in the
    // output shows which of the two was used.
    auto twice = box.run({"--profile", "compute", "profile"});
    EXPECT_EQ(twice.exit_code, 0) << twice.err;
    EXPECT_NE(twice.out.find("\"firstRun\": \"sharing\""), std::string::npos) << twice.out;
}

// These manifests parse, but their profiles contradict the rules. The errors therefore carry
// neither the file's path nor a line, and are compared whole.
TEST(RuntimeManifestCheck, ProfileDeclarationsAreChecked) {
    struct Case {
        const char* name;
        std::string from, to;
        std::string err;
    };
    // Only the offending names are listed, in manifest order: `home` is supported, so the message
    // names `tray, dock`. Letter case counts as well, since `Full` is not taken for `full`.
    const Case cases[] = {
        {"no compute", R"("compute": {"defaultPacks": ["base"], "trayFaces": ["sharing", "quit"], "firstRun": "sharing"})",
         R"("gpu": {"defaultPacks": [], "trayFaces": ["home"], "firstRun": "home"})",
         "runtime manifest is missing required profile compute"},
        {"unsupported faces", R"(["sharing", "quit"])", R"(["home", "tray", "dock"])",
         "runtime profile compute names unsupported tray faces: tray, dock"},
        {"repeated face", R"(["sharing", "quit"])", R"(["home", "home"])", "runtime profile compute repeats a tray face"},
        {"unavailable packs", R"(["base", "flow"])", R"(["base", "gpu", "x"])",
         "runtime profile full names unavailable default packs: gpu, x"},
        {"first run", R"("firstRun": "home")", R"("firstRun": "tray")", "runtime profile full has unsupported firstRun tray"},
        {"installer profile", R"("profiles": {)", R"("installProfile": "Full", "profiles": {)",
         "unknown installer profile: Full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSandbox box;
        std::string t = manifest_text();
        // Only the first match changes, so the fragment picks the profile. `["sharing", "quit"]`
        // with its opening bracket fits compute alone, as the list in full begins with `home`;
        // `"firstRun": "home"` occurs in full alone.
        t.replace(t.find(c.from), c.from.size(), c.to);
        box.set_manifest(t);
        auto r = box.run({"profile"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "profile command failed: " + c.err + "\n");
    }
}

TEST(ShellWords, PackWordsReachThePackStore) {
    ShellSandbox box;
    // The feed answers properly but offers no packs, so asking for `base` fails on the offer and
    // not on the connection.
    FeedServer feed({{"/packs/linux-x86_64/packs.json",
                      {{200, R"({"schema":"1","channel":"stable","target":"linux-x86_64","packs":[]})"}}}});
    auto install = box.run({"install-pack", "--profile", "compute", "base"}, {{"LW_FEED_BASE", feed.base()}});
    EXPECT_EQ(install.exit_code, 1);
    EXPECT_EQ(install.err, "install failed: pack base not offered for linux-x86_64\n");
    // No pack ids: the feed is still read, and nothing is installed.
    auto none = box.run({"install-pack"}, {{"LW_FEED_BASE", feed.base()}});
    EXPECT_EQ(none.exit_code, 0) << none.err;
    EXPECT_EQ(none.out, "");
    // Counted before the run with the unknown profile, so the two requests belong to the two runs
    // above.
    EXPECT_EQ(feed.requests().size(), 2u);
    // Here the profile option stands before the word, while the first run has it after; the error
    // still carries the install prefix.
    auto bad = box.run({"--profile", "nosuch", "install-pack", "base"});
    EXPECT_EQ(bad.err, "install failed: unknown install profile: nosuch\n");

    auto start = box.run({"start-pack", "base"});
    EXPECT_EQ(start.exit_code, 1);
    EXPECT_EQ(start.out, "");
    // Searched for and not compared whole, so further lines on standard error do not matter.
    EXPECT_NE(start.err.find("start failed: Base is not installed. Install it first.\n"), std::string::npos) << start.err;

    // Without pack ids `start-pack` announces itself and waits until it is ended from outside; SIGTERM
    // ends it like Ctrl-C.
    RunOptions o;
    o.program = shell_program();
    o.args = {"start-pack"};
    o.env = box.env();
    // The run is stopped once this text has been seen, so the announcement must reach standard
    // output while the program is still waiting, not when it exits.
    o.stop_when_out_contains = "running; Ctrl-C to stop\n";
    auto waiting = run_process(o);
    EXPECT_EQ(waiting.out, "running; Ctrl-C to stop\n");
    // 130 is 128 + 2, the customary exit code after SIGINT, which is what Ctrl-C sends.
    EXPECT_EQ(waiting.exit_code, 130);
}

TEST(ShellWords, AResultThatCannotBeWrittenFailsTheWord) {
    // The system's texts for ENOSPC, which a write to a full device gives, and for EBADF, which a
    // write to a closed descriptor gives.
    const std::string full = "cannot write standard output: No space left on device\n";
    const std::string closed = "cannot write standard output: Bad file descriptor\n";
    struct Case {
        std::vector<std::string> args;
        // A closed standard output holds an extra trap: the system hands out the lowest free
        // descriptor, so a file opened later can become number 1 and receive text meant for the
        // user.
        StdoutTarget stdout_to;
        // Compared with the end of standard error only, so a word may print other lines before it.
        std::string last_err_line;
    };
    const Case cases[] = {
        {{"profile", "status"}, StdoutTarget::DevFull, "profile command failed: " + full},
        {{"profile"}, StdoutTarget::Closed, "profile command failed: " + closed},
        {{"profile", "switch", "compute"}, StdoutTarget::DevFull, "profile command failed: " + full},
        {{"profile", "ensure"}, StdoutTarget::DevFull, "profile command failed: " + full},
        {{"profile", "ensure"}, StdoutTarget::Closed, "profile command failed: " + closed},
        // Announced before it waits: a start that cannot say so does not wait.
        {{"start-pack"}, StdoutTarget::DevFull, "start failed: " + full},
        {{"start-pack"}, StdoutTarget::Closed, "start failed: " + closed},
    };
    for (const auto& c : cases) {
        // The label is the last word plus the target, for example `ensure closed`; the word alone
        // would not tell apart the cases that share it.
        SCOPED_TRACE(c.args.back() + (c.stdout_to == StdoutTarget::Closed ? " closed" : " full"));
        ShellSandbox box;
        fs::create_directories(box.stage() / "packs" / "base");
        fs::create_directories(box.stage() / "packs" / "flow");
        auto r = box.run(c.args, {}, {}, c.stdout_to);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(r.err.ends_with(c.last_err_line)) << r.err;
        // Nothing of the run took standard output's place: the files it wrote hold what they should.
        EXPECT_EQ(read_file(box.stage() / "runtime-manifest.json"), manifest_text());
    }
}

// The sandbox with the worker's program as the "team" pack's entry `entry`, under a shared Node.
struct InstalledWorker {
    // Turns a fresh sandbox into one where the `rovoze` word can run. It gives the team pack an
    // entry in the manifest, puts the fake program at that place in the pack and installs a fake
    // Node in the shared store. The sandbox must exist first, as all paths are taken from it.
    explicit InstalledWorker(const ShellSandbox& box, const std::string& entry = "a/b/c/cli.js")
        : pack(box.stage() / "packs" / "team"), program(box.root() / "worker") {
        std::string text = manifest_text();
        const std::string team = R"("port": 0, "health": "/health"})";
        // Port 0 belongs to the team pack alone, so the match is unique. The fragment includes the
        // pack's closing brace, which the replacement puts back after the new entry.
        text.replace(text.find(team), team.size(), R"("port": 0, "health": "/health", "entry": ")" + entry + "\"}");
        box.set_manifest(text);
        program.install_at(pack / entry);
        FakeWorkerProgram::install_node_at(node(box));
    }
    // The path repeats the slot and file that manifest_text() gives for Node, so the two have to
    // change together. It is static so that a case can remove or replace Node knowing only the
    // sandbox.
    static fs::path node(const ShellSandbox& box) { return box.stage() / "store" / "node-22.11.0" / "bin" / "node"; }

    fs::path pack;
    FakeWorkerProgram program;
};

TEST(ShellWords, RovozePassesItsWordsToTheInstalledProgram) {
    ShellSandbox box;
    InstalledWorker worker(box);
    // Distinct texts and the unusual code 7 show that both streams and the exit code come through
    // from the program unchanged.
    worker.program.behave({"out line\n", "to stderr\n", 7});
    // A launcher of the user's is not what the word runs.
    FakeWorkerProgram launcher(box.root() / "launcher");
    launcher.install_at(box.home() / ".rovoze" / "bin" / "rovoze");

    auto r = box.run({"rovoze", "workspace", "list"});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_EQ(r.out, "out line\n");
    EXPECT_EQ(r.err, "to stderr\n");
    const std::string script = (worker.pack / "a/b/c/cli.js").string();
    // The options for Node come before the script and the user's words after it; in any other
    // order Node would take a word for its own option or the script would receive the wrong ones.
    EXPECT_EQ(worker.program.args(), (std::vector<std::string>{"--preserve-symlinks", "--preserve-symlinks-main",
                                                               script, "workspace", "list"}));
    const auto env = worker.program.environment();
    EXPECT_EQ(env.at("ROVOZE_BUNDLE_ROOT"), worker.pack.string());
    // 3200 is the flow pack's port in the manifest. The flow root is passed on as well, although
    // this sandbox never makes that folder.
    EXPECT_EQ(env.at("ROVOZE_LWFLOW_PORT"), "3200");
    EXPECT_EQ(env.at("ROVOZE_LWFLOW_ROOT"), (box.stage() / "packs" / "flow").string());
    EXPECT_EQ(launcher.runs(), 0);

    // Every word after `rovoze` goes through as it is, the shell's own option among them; none is
    // fine too.
    worker.program.behave({});
    // The empty word and the one with a space must each arrive as one argument, which shows that
    // the words are not joined and split again on the way.
    EXPECT_EQ(box.run({"rovoze", "--profile", "full", "x", "", "two words"}).exit_code, 0);
    EXPECT_EQ(worker.program.args(), (std::vector<std::string>{"--preserve-symlinks", "--preserve-symlinks-main",
                                                               script, "--profile", "full", "x", "", "two words"}));
    EXPECT_EQ(box.run({"rovoze"}).exit_code, 0);
    EXPECT_EQ(worker.program.args(),
              (std::vector<std::string>{"--preserve-symlinks", "--preserve-symlinks-main", script}));
    // The user home plays no part in finding the installed program.
    EXPECT_EQ(box.run({"rovoze", "status"}, {}, {"HOME"}).exit_code, 0);
    // One run for each call above: `workspace list`, the words with `--profile`, no words, and
    // `status` without HOME.
    EXPECT_EQ(worker.program.runs(), 4);
}

// Each case spoils a working installation in one way and expects the word to refuse without
// starting anything. A working launcher lies in the user's home throughout, so falling back to it
// would be noticed.
TEST(ShellWords, RovozeRefusesWhatIsNotTheInstalledProgram) {
    const std::string unavailable = "Rovoze command failed: the installed Rovoze pack or bundled Node is unavailable\n";
    struct Case {
        const char* name;
        // Applied to the complete installation just before the run.
        std::function<void(const ShellSandbox&, InstalledWorker&)> change;
        std::string err;
    };
    const Case cases[] = {
        {"kept team upgrade",
         [](const ShellSandbox& box, InstalledWorker&) {
             // The installed pack stays whole and could run; the upgrade waiting in the data
             // folder is the only reason for the refusal.
             const fs::path pending = box.data_dir() / "packs" / ".pending-team";
             write_file(pending / ".pack-version", "2.4.0\n");
             write_file(pending / ".pending-upgrade.json",
                        R"({"version": "2.4.0", "sha256": "00", "asset": "team.tar.zst",)"
                        R"( "stagedAt": "2025-01-01T00:00:00Z"})");
         },
         "Rovoze command failed: Rovoze update to 2.4.0 is pending; finish the installed pack update before running "
         "its CLI\n"},
        {"no shared Node", [](const ShellSandbox& box, InstalledWorker&) { fs::remove(InstalledWorker::node(box)); },
         unavailable},
        {"shared Node through a link",
         [](const ShellSandbox& box, InstalledWorker&) {
             const fs::path node = InstalledWorker::node(box);
             // The real program is moved first and then linked from its old place, so the link
             // leads to a working Node and the refusal is about the link itself.
             fs::rename(node, box.root() / "real-node");
             fs::create_symlink(box.root() / "real-node", node);
         },
         unavailable},
        {"no entry script", [](const ShellSandbox&, InstalledWorker& w) { fs::remove(w.pack / "a/b/c/cli.js"); },
         unavailable},
        {"no team pack folder", [](const ShellSandbox&, InstalledWorker& w) { fs::remove_all(w.pack); }, unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sandbox for each case, because the changes remove or move parts that the next case
        // needs.
        ShellSandbox box;
        InstalledWorker worker(box);
        FakeWorkerProgram launcher(box.root() / "launcher");
        launcher.install_at(box.home() / ".rovoze" / "bin" / "rovoze");
        c.change(box, worker);
        auto r = box.run({"rovoze", "status"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // The sum is zero only if neither the pack's program nor the user's launcher ran.
        EXPECT_EQ(worker.program.runs() + launcher.runs(), 0);
    }

    // A developer stage given as the working folder puts the entry script three folders deep only.
    ShellSandbox box;
    InstalledWorker shallow(box, "cli.js");
    RunOptions o;
    o.program = shell_program();
    o.args = {"rovoze", "status"};
    o.env = box.env();
    o.env["LW_CORE_STAGE"] = "";
    // From here the script is `packs/team/cli.js`. In the earlier test the bundle root lies four
    // steps above the script, and this relative path runs out of folders before that.
    o.cwd = box.stage();
    auto in_stage = run_process(o);
    EXPECT_EQ(in_stage.exit_code, 1);
    EXPECT_EQ(in_stage.err, "Rovoze command failed: bundled Rovoze CLI has no bundle root\n");
    EXPECT_EQ(shallow.program.runs(), 0);
}

TEST(ShellWords, WordsLoadNeitherTheDesktopToolkitNorTheHttpClientLibrary) {
    // The worker program is the word's child (under the fake Node, which it replaces): it reports
    // what the running word has mapped.
    ShellSandbox box;
    InstalledWorker worker(box);
    // Overwrites the script that InstalledWorker put there with a shell command. The maps file of
    // a process lists its mapped libraries by path, so one read shows what the word has loaded.
    write_file(worker.pack / "a/b/c/cli.js", "cat /proc/$PPID/maps\n");
    auto r = box.run({"rovoze", "maps"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Makes sure that the listing is the shell's own; in the listing of another process the
    // absence of the libraries would prove nothing.
    ASSERT_NE(r.out.find("/lumenweaver-core\n"), std::string::npos) << r.out;
    // The names stop before the version suffix, so `libgtk-3` also finds `libgtk-3.so.0`.
    for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libsoup",
                                "libayatana-appindicator", "liblumenweaver-desktop", "libcurl"})
        EXPECT_EQ(r.out.find(library), std::string::npos) << library;
}

}  // namespace
}  // namespace lwcore::test
