// The worker's command-line program as the shell finds, builds and runs it: the fake program in each
// of its places (the "team" pack's entry under the shared Node, the launcher, PATH), run in this
// process with its environment.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "records/runtime_manifest.hpp"
#include "sharing/rovoze_cli.hpp"
#include "support/env_guard.hpp"
#include "support/eventually.hpp"
#include "support/fake_worker_program.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

using namespace std::chrono_literals;

// The three folders matter: the bundle root is the script's fourth parent, which for this entry is
// the pack folder itself.
constexpr std::string_view kEntry = "a/b/c/cli.js";

// The sandbox's manifest with the "team" pack's entry, and the "flow" pack on another port or left out.
std::string manifest_with(std::string_view team_entry, std::optional<int> flow_port = 3200) {
    // Edits the sandbox's manifest as text by looking for two exact entries. If their wording in
    // manifest_text() changes, find() returns npos and replace() throws, so the strings here must
    // change with it.
    std::string text = manifest_text();
    const std::string team = R"({"id": "team", "name": "Team", "port": 0, "health": "/health"})";
    std::string with_entry = team;
    if (!team_entry.empty())
        with_entry.insert(with_entry.size() - 1, ", \"entry\": \"" + std::string(team_entry) + "\"");
    // With an entry given, the member has been inserted just before the closing brace; with an
    // empty one the text is put back unchanged.
    text.replace(text.find(team), team.size(), with_entry);
    // The comma after the entry belongs to the searched text, so leaving the pack out does not
    // leave a stray comma in the list.
    const std::string flow =
        R"({"id": "flow", "name": "Flow", "port": 3200, "health": "/api/health", "entry": null, "bytes": 12},)";
    std::string flow_now;
    if (flow_port) {
        flow_now = flow;
        // The first "3200" in the entry is its port; its four characters give way to the new
        // number, for example 3311.
        flow_now.replace(flow_now.find("3200"), 4, std::to_string(*flow_port));
    }
    text.replace(text.find(flow), flow.size(), flow_now);
    return text;
}

// Each of the three fake programs keeps its records in a folder of its own, so their run counts
// show which place was used. Tests put programs in place, set the environment through env_ and
// call run(), which builds and runs the command in this process.
class RovozeCliRun : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", box_.home().string());
        env_.set("XDG_DATA_HOME", box_.xdg_data().string());
        env_.set("PATH", path_dir().string() + ":/usr/bin:/bin");
        // A known inherited value, so a test can tell whether a run kept the variable or replaced
        // it.
        env_.set("ROVOZE_WORKER_HOME", "/inherited/worker-home");
    }

    // The resource folder is a parameter so that a test can pass an empty one and get paths
    // relative to the working folder.
    Installation installation(const std::string& manifest, const fs::path& resource_dir) const {
        Installation inst;
        inst.manifest = *parse_runtime_manifest(manifest);
        inst.resource_dir = resource_dir;
        inst.data_dir = box_.data_dir();
        // Derived from the parsed manifest, so it has to follow the parsing above.
        inst.node_path = node_runtime_path(resource_dir, inst.manifest);
        return inst;
    }
    Installation installation(const std::string& manifest = manifest_with(kEntry)) const {
        return installation(manifest, box_.stage());
    }

    fs::path pack() const { return box_.stage() / "packs" / "team"; }
    // Has to agree with the path that node_runtime_path derives from the manifest, or the pack's
    // program is not chosen.
    fs::path node() const { return box_.stage() / "store" / "node-22.11.0" / "bin" / "node"; }
    fs::path launcher() const { return box_.home() / ".rovoze" / "bin" / "rovoze"; }
    fs::path path_dir() const { return box_.root() / "path"; }

    // The program in the "team" pack, under the shared Node.
    void install_in_pack(std::string_view entry = kEntry) const {
        worker_.install_at(pack() / entry);
        FakeWorkerProgram::install_node_at(node());
    }

    fdn::Result<CliRunReport> run(CliRun r, const Installation& inst) const {
        // Reads the process environment at each call, so changes made through env_ in the middle
        // of a test take effect.
        return run_rovoze_cli(inst, jobs_, platform::Environment::process(), r);
    }
    fdn::Result<CliRunReport> run(CliRun r) const { return run(std::move(r), installation()); }

    // Declared first because the record folders below are built from box_.root(), and members are
    // initialised in the order of declaration.
    ShellSandbox box_;
    EnvGuard env_;
    // Mutable so that the const run() can pass it on as a changeable object.
    mutable ServiceJobs jobs_;
    FakeWorkerProgram worker_{box_.root() / "pack-worker"};
    FakeWorkerProgram launched_{box_.root() / "launcher-worker"};
    FakeWorkerProgram on_path_{box_.root() / "path-worker"};
};

TEST_F(RovozeCliRun, TheInstalledProgramComesFirstThenTheLauncherThenPath) {
    enum class Place { Pack, Launcher, Path, None };
    struct Case {
        const char* name;
        bool node, entry, entry_is_link, launcher, on_path;
        Place ran;
    };
    // Pack, launcher and PATH are tried in this order. The pack counts only with both the shared
    // Node and an entry script that is a real file; if either fails, the search goes on to the
    // launcher instead of ending in an error.
    const Case cases[] = {
        {"all there", true, true, false, true, true, Place::Pack},
        {"no shared Node", false, true, false, true, true, Place::Launcher},
        {"entry script missing", true, false, false, true, true, Place::Launcher},
        {"entry script is a link", true, true, true, true, true, Place::Launcher},
        {"only on PATH", false, false, false, false, true, Place::Path},
        {"nowhere", false, false, false, false, false, Place::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears every place, so nothing put there by an earlier row can be found in this one.
        fs::remove_all(box_.stage() / "packs");
        fs::remove_all(box_.stage() / "store");
        fs::remove_all(box_.home() / ".rovoze");
        fs::remove_all(path_dir());
        fs::create_directories(pack());
        if (c.entry && !c.entry_is_link) worker_.install_at(pack() / kEntry);
        // The link leads to a working program outside the pack that records into the same folder
        // as the pack's, so running it through the link would show up in ran[0].
        if (c.entry_is_link) {
            worker_.install_at(box_.root() / "elsewhere.js");
            fs::create_directories((pack() / kEntry).parent_path());
            fs::create_symlink(box_.root() / "elsewhere.js", pack() / kEntry);
        }
        if (c.node) FakeWorkerProgram::install_node_at(node());
        if (c.launcher) launched_.install_at(launcher());
        if (c.on_path) on_path_.install_at(path_dir() / "rovoze");
        // Run counts add up over the rows, so each row compares the counts before and after its
        // own call.
        const int before[] = {worker_.runs(), launched_.runs(), on_path_.runs()};

        auto report = run({.args = {"workspace", "list"}});
        const int ran[] = {worker_.runs() - before[0], launched_.runs() - before[1], on_path_.runs() - before[2]};
        if (c.ran == Place::None) {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().text, "rovoze CLI unavailable: not found in PATH");
            // The error came without any of the programs having been run.
            EXPECT_EQ(ran[0] + ran[1] + ran[2], 0);
            continue;
        }
        ASSERT_TRUE(report) << report.error().text;
        EXPECT_TRUE(report->ok);
        // Together the three checks require exactly one run: no second place is tried after the
        // first has run.
        EXPECT_EQ(ran[0], c.ran == Place::Pack ? 1 : 0);
        EXPECT_EQ(ran[1], c.ran == Place::Launcher ? 1 : 0);
        EXPECT_EQ(ran[2], c.ran == Place::Path ? 1 : 0);
        const FakeWorkerProgram& program =
            c.ran == Place::Pack ? worker_ : c.ran == Place::Launcher ? launched_ : on_path_;
        const auto env = program.environment();
        if (c.ran == Place::Pack) {
            // Node gets its two symlink flags, then the script, then the caller's arguments. The
            // launcher and the program on PATH are run directly and get the caller's arguments
            // alone.
            EXPECT_EQ(program.args(), (std::vector<std::string>{"--preserve-symlinks", "--preserve-symlinks-main",
                                                                (pack() / kEntry).string(), "workspace", "list"}));
            EXPECT_EQ(env.at("ROVOZE_BUNDLE_ROOT"), pack().string());
            EXPECT_EQ(env.at("ROVOZE_LWFLOW_ROOT"), (box_.stage() / "packs" / "flow").string());
            EXPECT_EQ(env.at("ROVOZE_LWFLOW_PORT"), "3200");
        } else {
            EXPECT_EQ(program.args(), (std::vector<std::string>{"workspace", "list"}));
            // The bundle root describes the pack, so it is not set for a program found elsewhere.
            EXPECT_FALSE(env.contains("ROVOZE_BUNDLE_ROOT"));
        }
    }
}

// A PATH entry that is empty or relative means the working folder: a program planted there is not
// run, not even when nothing else is found.
TEST_F(RovozeCliRun, TheBareNameIsNotLookedUpInTheWorkingFolder) {
    // One program lies where an empty entry or "." would lead from the working folder, the other
    // where "bin" would.
    on_path_.install_at(box_.root() / "rovoze");
    on_path_.install_at(box_.root() / "bin" / "rovoze");
    // The working folder belongs to the whole process, so it is kept here and put back after the
    // loop.
    const auto before = fs::current_path();
    fs::current_path(box_.root());
    for (const char* path : {":/usr/bin:/bin", "/usr/bin:.:/bin", "bin:/usr/bin"}) {
        SCOPED_TRACE(path);
        env_.set("PATH", path);
        auto report = run({.args = {"onboard"}, .stdin_secret = "INSTALL-CODE-1"});
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().text, "rovoze CLI unavailable: not found in PATH");
    }
    fs::current_path(before);
    EXPECT_EQ(on_path_.runs(), 0);
}

TEST_F(RovozeCliRun, TheFlowPackIsNamedByItsFolderAndPort) {
    install_in_pack();
    struct Case {
        const char* name;
        std::optional<int> port;
        bool installed_in_data;
        std::string root, port_text;
    };
    const fs::path data_flow = box_.data_dir() / "packs" / "flow";
    // The port comes from the manifest whether or not the flow folder exists, and is 3200 if the
    // manifest has no flow pack. The folder is the one under the resources unless the pack is
    // installed in the data folder, which then comes first.
    const Case cases[] = {
        {"manifest port, no folder", 3311, false, (box_.stage() / "packs" / "flow").string(), "3311"},
        {"no flow pack", std::nullopt, false, (box_.stage() / "packs" / "flow").string(), "3200"},
        {"installed in the data folder", 3200, true, data_flow.string(), "3200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what an earlier row may have installed, so each row sets its own state.
        fs::remove_all(data_flow);
        // This version file makes the pack count as installed in the data folder.
        if (c.installed_in_data) write_file(data_flow / ".pack-version", "1.0.0\n");
        auto report = run({.args = {"up"}}, installation(manifest_with(kEntry, c.port)));
        ASSERT_TRUE(report) << report.error().text;
        EXPECT_EQ(worker_.environment().at("ROVOZE_LWFLOW_ROOT"), c.root);
        EXPECT_EQ(worker_.environment().at("ROVOZE_LWFLOW_PORT"), c.port_text);
    }
}

TEST_F(RovozeCliRun, TheSecretGoesInOnStandardInputAndNeverComesBackOut) {
    install_in_pack();
    const std::string secret = "lw-install-9f8e7d";
    struct Case {
        const char* name;
        WorkerBehaviour does;
        std::string out, err;
    };
    // Leaves 5 characters before the limit of 1600. The 10 characters of "[REDACTED]" bring the
    // text to 1605, so the cut leaves "[REDA".
    const std::string x1595(1595, 'x');
    // Each stream is cut at 1600 characters on its own. Broken UTF-8 becomes U+FFFD: one for the
    // lone \xff, one for the unfinished pair \xe2\x82, and three for the surrogate \xed\xa0\x80,
    // while the valid \xc3\xa4 is kept. That row exits with 3 and still gives a full report.
    const Case cases[] = {
        {"both streams, several places", {"code " + secret + " and " + secret + "\n", secret + "!", 0},
         "code [REDACTED] and [REDACTED]\n", "[REDACTED]!"},
        // Redacted first, then cut: a secret across the 1600th character leaves no piece of itself.
        {"secret at the cut", {x1595 + secret + "tail", "", 0}, x1595 + "[REDA", ""},
        {"long output", {std::string(5000, 'y'), std::string(2000, 'z'), 0}, std::string(1600, 'y'),
         std::string(1600, 'z')},
        {"invalid UTF-8", {"a\xff" "b\xe2\x82", "\xc3\xa4-\xed\xa0\x80", 3}, "a\xef\xbf\xbd" "b\xef\xbf\xbd",
         "\xc3\xa4-\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        worker_.behave(c.does);
        // The secret to feed in and the secret to redact are separate fields, and both must be set
        // for this test. The arguments only say that a token comes on standard input.
        auto report = run({.args = {"onboard", "--cloud", "https://cloud.example", "--token-stdin", "--headless"},
                           .stdin_secret = secret, .redact_secret = secret});
        ASSERT_TRUE(report) << report.error().text;
        // The program receives the secret with a line end added, so it can be read as one line.
        EXPECT_EQ(worker_.input(), secret + "\n");
        for (const auto& arg : worker_.args()) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
        EXPECT_EQ(report->exit_code, c.does.exit_code);
        EXPECT_EQ(report->ok, c.does.exit_code == 0);
        EXPECT_EQ(report->out, c.out);
        EXPECT_EQ(report->err, c.err);
    }
}

TEST_F(RovozeCliRun, TheReportAndTheWorkerHome) {
    install_in_pack();
    worker_.behave({"listed\n", "warn\n", 7});
    // Exit code 7 still yields a report, with ok false; an error is kept for commands that could
    // not be run or did not finish.
    auto plain = run({.args = {"workspace", "resources", "--json"}});
    ASSERT_TRUE(plain) << plain.error().text;
    EXPECT_EQ(fdn::json::to_compact(cli_run_report_json(*plain)),
              R"({"ok":false,"exitCode":7,"stdout":"listed\n","stderr":"warn\n"})");
    // No secret: standard input is the null device; no home: the variable as the shell has it.
    EXPECT_EQ(worker_.input(), "");
    EXPECT_EQ(worker_.environment().at("ROVOZE_WORKER_HOME"), "/inherited/worker-home");

    worker_.behave({});
    // The given home replaces the inherited variable, and the space in its name shows that the
    // value arrives whole.
    auto homed = run({.args = {"up"}, .home = box_.root() / "worker home"});
    ASSERT_TRUE(homed) << homed.error().text;
    EXPECT_EQ(fdn::json::to_compact(cli_run_report_json(*homed)), R"({"ok":true,"exitCode":0,"stdout":"","stderr":""})");
    EXPECT_EQ(worker_.environment().at("ROVOZE_WORKER_HOME"), (box_.root() / "worker home").string());
}

// The caller stops waiting at the limit; the program and what it left on its streams run on.
TEST_F(RovozeCliRun, AProgramThatKeepsItsStreamsOpenRunsOnPastTheLimit) {
    install_in_pack();
    // The last value makes the program leave a process behind that keeps the output streams open,
    // so the end of the output does not come within the limit.
    worker_.behave({"started\n", "", 0, true});
    const auto start = std::chrono::steady_clock::now();
    auto report = run({.args = {"onboard", "--headless"}, .stdin_secret = "code-1", .limit = 1s});
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().text,
              "rovoze onboard did not finish within 1s; it keeps running in the background \u2014 check the log folder");
    // Checks the lower bound alone; a slow machine may well take longer than the limit.
    EXPECT_GE(waited, 1s);
    int holder = 0;
    // The holder's process id may be recorded a little later than the call returns, so it is
    // polled for.
    fdn::test::eventually([&] { return (holder = worker_.holder_pid()) != 0; });
    // Guards the kill at the end: a process id of 0 would signal this test's own process group,
    // and 1 is the system's first process.
    ASSERT_GT(holder, 1);
    // A while for an end that must not come: nothing shows that the command will not stop it.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fdn::process_alive(holder));
    ::kill(holder, SIGKILL);
}

TEST_F(RovozeCliRun, ACommandThatCannotBeBuiltRunsNothing) {
    // Working programs stand in both other places, so the zero count at the end shows that a pack
    // command that cannot be built does not fall back to them.
    launched_.install_at(launcher());
    on_path_.install_at(path_dir() / "rovoze");

    // Relative to the working folder the pack's entry script has three parents only.
    worker_.install_at(box_.stage() / "packs" / "team" / "cli.js");
    FakeWorkerProgram::install_node_at(node());
    const auto before = fs::current_path();
    fs::current_path(box_.stage());
    // With an empty resource folder the script is packs/team/cli.js. Its parents are packs/team,
    // packs and the empty path, so there is no fourth.
    auto shallow = run({.args = {"up"}}, installation(manifest_with("cli.js"), ""));
    fs::current_path(before);
    ASSERT_FALSE(shallow);
    EXPECT_EQ(shallow.error().text, "bundled Rovoze CLI has no bundle root");

    env_.set("HOME", std::nullopt);
    // The pack is complete this time, so the missing HOME is what fails the call even though the
    // program itself is in place.
    install_in_pack();
    auto homeless = run({.args = {"up"}});
    ASSERT_FALSE(homeless);
    EXPECT_EQ(homeless.error().text, "cannot locate the user home directory");

    EXPECT_EQ(worker_.runs() + launched_.runs() + on_path_.runs(), 0);
}

TEST(RovozeCliCommand, TheBundleRootIsTheScriptsFourthParent) {
    struct Case {
        std::string script;
        std::optional<std::string> root;
    };
    // For /x/a/b/cli.js the parents are /x/a/b, /x/a, /x and /, so the root is "/". /a/b/cli.js
    // runs out after three. For a/b/c/cli.js the fourth parent is the empty path, which is
    // accepted as a root, while b/c/cli.js reaches the empty path as its third and fails.
    const Case cases[] = {
        {"/opt/lw/packs/team/a/b/c/cli.js", "/opt/lw/packs/team"},
        {"/x/a/b/cli.js", "/"},
        {"/a/b/cli.js", std::nullopt},
        {"a/b/c/cli.js", ""},
        {"b/c/cli.js", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // The paths need not exist: the command is worked out from the text of the script's path.
        auto command = node_rovoze_cli_command("/n/node", c.script, "/f", 3200, {"status"});
        if (!c.root) {
            ASSERT_FALSE(command);
            EXPECT_EQ(command.error().text, "bundled Rovoze CLI has no bundle root");
            continue;
        }
        ASSERT_TRUE(command) << command.error().text;
        EXPECT_EQ(command->program, "/n/node");
        EXPECT_EQ(command->args,
                  (std::vector<std::string>{"--preserve-symlinks", "--preserve-symlinks-main", c.script, "status"}));
        // A list of pairs rather than a map, so the order of the variables is compared as well.
        const std::vector<std::pair<std::string, std::string>> env = {
            {"ROVOZE_BUNDLE_ROOT", *c.root}, {"ROVOZE_LWFLOW_ROOT", "/f"}, {"ROVOZE_LWFLOW_PORT", "3200"}};
        EXPECT_EQ(command->env, env);
    }
}

}  // namespace
}  // namespace lwcore::test
