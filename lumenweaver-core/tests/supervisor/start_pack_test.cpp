// `start-pack` as a user runs it: the built shell starting pack services from a developer stage,
// the Node.js fake and the built re-diru, with what it prints, what it leaves in the log and what is
// left running after Ctrl-C.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "foundation/crypto.hpp"
#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "packs/pack_folders.hpp"
#include "platform/socket_table.hpp"
#include "support/eventually.hpp"
#include "support/fake_service.hpp"
#include "support/loopback.hpp"
#include "support/shell_sandbox.hpp"
#include "supervisor/pack_stage.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;
using namespace std::string_literals;

// Runs the built shell as a child process and judges it from outside: by its output, exit code,
// log file and the pids its services leave in files. SetUp lays out the stage once, after which a
// test changes the service's behaviour through use(), which has to come before the run it is meant
// for. start() suits runs that may be stopped as soon as they report success. Tests that need a
// particular signal, or a look at the live service, spawn the shell themselves.
class StartPack : public ::testing::Test {
protected:
    void SetUp() override { prepare_pack_stage(box_, {{"svc", "Svc", port_, {}}}); }

    // Rewrites only the manifest. The pack id and port stay those of SetUp, so the script already
    // on the stage and log_path() still fit.
    void use(const std::vector<std::string>& args) { box_.set_manifest(stage_manifest({{"svc", "Svc", port_, args}})); }

    // start-pack until it says it runs (then SIGTERM, Ctrl-C's other signal) or until it ends. The
    // supervisor's waits are scaled down by `time_scale`: a start that must become healthy keeps a
    // larger share, so that a busy machine can start Node within it.
    RunResult start(const std::string& id, const char* time_scale = "0.02",
                    const std::map<std::string, std::string>& extra = {}) {
        RunOptions o;
        o.program = shell_program();
        o.args = {"start-pack", id};
        o.env = box_.env();
        o.env["LW_SUPERVISOR_TIME_SCALE"] = time_scale;
        // Applied last and by assignment, so an entry in `extra` replaces a sandbox variable or
        // the time scale of the same name.
        for (const auto& [k, v] : extra) o.env[k] = v;
        o.cwd = box_.root();
        o.stop_when_out_contains = "running; Ctrl-C to stop\n";
        return run_process(o);
    }

    // Built from the pack id and port: port 4100 would give logs/svc-4100.log. Each run of "svc"
    // within a test therefore shares one log.
    std::string log_path() const { return (box_.data_dir() / "logs" / ("svc-" + std::to_string(port_) + ".log")).string(); }
    fs::path file(const std::string& name) const { return box_.root() / name; }

    ShellSandbox box_;
    const fdn::test::ReservedPort reserved_;
    // Initialised from reserved_, so it must stay declared after it.
    const unsigned short port_ = reserved_.port();
};

TEST_F(StartPack, StartsAServiceAndEndsItsTreeOnCtrlC) {
    use({"--dump=" + file("dump").string(), "--grandchild=" + file("grandchild").string()});
    auto r = start("svc", "0.5");
    // The whole of stdout is compared, so an extra line fails the test as much as a missing one.
    EXPECT_EQ(r.out, "pack svc started and healthy on :" + std::to_string(port_) + "\nrunning; Ctrl-C to stop\n");
    EXPECT_EQ(r.exit_code, 130) << r.err;
    // The dump is JSON with the service's own pid, while the grandchild file holds a bare number.
    // Both outlive their processes, so they can be read after the shell has ended.
    auto dump = json::parse_value(*wait_for_file(file("dump")));
    ASSERT_TRUE(dump.has_value());
    EXPECT_TRUE(process_gone(static_cast<int>(dump->find("pid")->as_u64())));
    EXPECT_TRUE(process_gone(std::stoi(*wait_for_file(file("grandchild")))));
}

// Everything a service starts, also a child in a session of its own and a daemon forked twice, ends
// with the shell: on Ctrl-C, and when the shell is killed (then its watchdog ends them), in either
// form of job. The port is free again for the next start.
TEST_F(StartPack, AServicesWholeTreeEndsWithTheShellHoweverItEnds) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        int signal;
        int exit_code;
    };
    const std::map<std::string, std::string> marks{{"LW_JOB_FORM", "marks"}};
    // Exit codes are 128 plus the signal: 130 for SIGINT (2) and 137 for SIGKILL (9). SIGKILL
    // cannot be caught, so in those rows the shell has no chance to clean up itself.
    const Case cases[] = {
        {"Ctrl-C, a cgroup where one can be made", {}, SIGINT, 130},
        {"killed, a cgroup where one can be made", {}, SIGKILL, 128 + SIGKILL},
        {"Ctrl-C, marks", marks, SIGINT, 130},
        {"killed, marks", marks, SIGKILL, 128 + SIGKILL},
    };
    const std::string started =
        "pack svc started and healthy on :" + std::to_string(port_) + "\nrunning; Ctrl-C to stop\n";
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files of their own for each row: nothing of an earlier row can be read for this one.
        const std::string tag = std::to_string(row++) + "-";
        // Hides the fixture's file() so that the paths below get the row's prefix, such as
        // "0-dump". The explicit `this->` is what reaches the fixture's version.
        const auto file = [&](const std::string& name) { return this->file(tag + name); };
        use({"--dump=" + file("dump").string(), "--detached=" + file("detached").string(),
             "--daemon=" + file("daemon").string()});
        // Spawned directly because start() returns only once the shell has ended, and here the
        // test needs its pid to send the row's signal.
        fdn::ProcessSpec spec;
        spec.program = shell_program().string();
        spec.args = {"start-pack", "svc"};
        spec.inherit_environment = false;
        for (const auto& [k, v] : box_.env()) spec.set_env.emplace_back(k, v);
        for (const auto& [k, v] : c.env) spec.set_env.emplace_back(k, v);
        spec.set_env.emplace_back("LW_SUPERVISOR_TIME_SCALE", "0.5");
        spec.working_dir = box_.root().string();
        // Output goes to files so that it can be polled while the shell runs and is still there
        // after a SIGKILL.
        spec.stdout_to = fdn::Output::append_to(file("start.out").string());
        spec.stderr_to = fdn::Output::append_to(file("start.err").string());
        // A failed ASSERT leaves the test early; this ties the shell's life to the test process.
        spec.kill_with_parent = true;
        auto shell = fdn::start_process(spec);
        ASSERT_TRUE(shell.has_value());
        std::string said;
        // The result is not checked here: the comparison below fails on a timeout too, and then
        // shows what was printed.
        fdn::test::eventually([&] {
            said = read_file(file("start.out"));
            return said.ends_with("running; Ctrl-C to stop\n");
        }, std::chrono::seconds(60));
        ASSERT_EQ(said, started) << read_file(file("start.err"));
        // All three pids must be known before the signal is sent, since afterwards the processes
        // that write them may be gone.
        const auto dumped = wait_for_file(file("dump"));
        const auto detached = wait_for_file(file("detached"));
        const auto daemon = wait_for_file(file("daemon"));
        ASSERT_TRUE(dumped && detached && daemon);
        auto dump = json::parse_value(*dumped);
        ASSERT_TRUE(dump.has_value());
        const int pids[] = {static_cast<int>(dump->find("pid")->as_u64()), std::stoi(*detached), std::stoi(*daemon)};

        // Only the shell's own pid is signalled, not a process group, so the service's processes
        // get no signal from the test and must be ended by the shell or its watchdog.
        ASSERT_EQ(::kill(shell->pid(), c.signal), 0);
        auto code = shell->wait_for(std::chrono::seconds(60));
        // The outer value says that waiting worked, the inner one that the shell ended within the
        // time.
        ASSERT_TRUE(code && *code);
        EXPECT_EQ(**code, c.exit_code);
        for (const int pid : pids) EXPECT_TRUE(process_gone(pid)) << pid;

        // The text must be "started and healthy", not "ALREADY served", which shows that nothing
        // of the old tree still answers on the port. This run rewrites the row's files, but the
        // old pids were copied out before.
        auto next = start("svc", "0.5", c.env);
        EXPECT_EQ(next.out, started) << next.err;
        EXPECT_EQ(next.exit_code, 130);
    }
}

// A port that someone else holds: served healthy, it is used as it is; silent, the start names the
// holder and leaves it alone.
TEST_F(StartPack, ForeignHoldersOfThePortAreLeftAlone) {
    use({});
    fdn::ProcessSpec foreign;
    foreign.program = "/usr/bin/node";
    // The same fake script, started by the test instead of the shell, so it answers /health on the
    // pack's port.
    foreign.args = {(box_.stage() / "packs" / "svc" / "server.js").string(), "--port=" + std::to_string(port_)};
    foreign.kill_with_parent = true;
    auto server = fdn::start_process(foreign);
    ASSERT_TRUE(server.has_value());
    // Without this wait the shell could find the port still free and launch a service of its own.
    ASSERT_TRUE(wait_for_listener(port_));
    const std::string p = std::to_string(port_);
    auto adopted = start("svc");
    EXPECT_EQ(adopted.out, "pack svc: :" + p +
                               " was ALREADY served by a process Lumenweaver did not start; attached read-only, nothing "
                               "was launched\nrunning; Ctrl-C to stop\n");
    EXPECT_EQ(adopted.exit_code, 130);
    // An empty inner value means the process is still running. This has to be read before
    // kill_tree(), which then frees the port for the silent listener.
    auto still = server->poll();
    EXPECT_TRUE(still && !*still) << "the foreign service was stopped";
    (void)server->kill_tree();

    // A bare listening socket in the test process: nobody reads or replies, so the health request
    // gets no answer. It must stay open until start() returns.
    const int fd = fdn::test::listen_on_loopback(port_, 8, true);
    ASSERT_GE(fd, 0);
    auto held = start("svc");
    ::close(fd);
    EXPECT_EQ(held.exit_code, 1);
    EXPECT_EQ(held.out, "");
    // The holder is this test process, so the message must give its own program name and PID.
    const std::string program = *platform::process_program_name(::getpid());
    EXPECT_TRUE(held.err.ends_with("start failed: Svc cannot start: port " + p +
                                   " is held by another process and it is not answering /health.\n  holder: port " + p +
                                   " in use by " + program + " (PID " + std::to_string(::getpid()) +
                                   ")\n  This is not auto-resolved: stopping a process we did not start is unsafe.\n"))
        << held.err;
}

TEST_F(StartPack, FailedStartsSayWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool pending = false;
        std::string err;
        // The exit is seen when it happens; a long health wait only gives a busy machine time to start
        // Node and let it exit first.
        const char* time_scale = "0.02";
    };
    const std::string p = std::to_string(port_);
    // The "never healthy" message names the unscaled 90s, although at scale 0.02 that wait shrinks
    // to about 1.8 seconds. The pending row stands last because its files would block the start of
    // a row after it.
    const Case cases[] = {
        {"exits", {"--say=run", "--exit=1"}, false,
         "start failed: backend exited before becoming healthy (status exit code: 1). Log: " + log_path() + "\n", "0.5"},
        {"never healthy", {"--never=1"}, false,
         "start failed: backend did not become healthy on :" + p + " within 90s. Log: " + log_path() + "\n"},
        {"pending upgrade", {}, true,
         "start failed: svc update to 2.0.0 has not completed; apply the update before starting this component\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.args);
        if (c.pending) {
            write_file(pending_pack_dir(box_.data_dir(), "svc") / ".pack-version", "2.0.0");
            write_file(pending_pack_dir(box_.data_dir(), "svc") / ".pending-upgrade.json",
                       *serialize_pending_marker({"2.0.0", std::string(64, 'a'), "svc.tar.zst", "2026-01-01T00:00:00Z"}));
        }
        auto r = start("svc", c.time_scale);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    }
    // Every run's output stays in the log.
    use({"--say=run", "--exit=1"});
    // The pending update left by the last row would make the shell refuse this start as well.
    fs::remove_all(pending_pack_dir(box_.data_dir(), "svc"));
    (void)start("svc", "0.5");
    // One "run" comes from the "exits" row and one from the start just above. The other two rows
    // add nothing: one has no --say and the other is refused. Two lines thus show that a new run
    // appends to the log instead of replacing it.
    EXPECT_EQ(read_file(log_path()), "run\nrun\n");
    // The manifest gives "docs" neither an entry nor a binary, so there is nothing to launch.
    auto other = start("docs");
    EXPECT_TRUE(other.err.ends_with("start failed: Docs: no entry script and no native binary\n")) << other.err;
}

// The built re-diru as the base pack, with a capability key the worker made with openssl.
TEST_F(StartPack, BaseRunsReDiruWithItsStateAndKey) {
    // The test starts "base", not "svc". Its port is fixed at 3510 in the manifest rather than
    // reserved, so it must be free on the machine.
    use({});
    const fs::path home = box_.root() / "worker";
    const fs::path folder = home / "re-diru";
    fs::create_directories(folder);
    write_file(home / "config.json", "{}");
    const fs::path pem = folder / "rovoze-capability-public.pem";
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed openssl
    // call is reported, but the test goes on.
    auto run = [](std::vector<std::string> args) {
        fdn::ProcessSpec s;
        s.program = "openssl";
        s.args = std::move(args);
        s.stdout_to = fdn::Output::capture();
        auto r = fdn::run_process(s);
        EXPECT_TRUE(r && r->exit_code == 0);
        return r ? r->out : std::string();
    };
    // Each command reads the previous one's file: private key, then public key as PEM, then the
    // same public key as DER.
    run({"genpkey", "-algorithm", "ed25519", "-out", (box_.root() / "private.pem").string()});
    run({"pkey", "-in", (box_.root() / "private.pem").string(), "-pubout", "-out", pem.string()});
    run({"pkey", "-pubin", "-in", pem.string(), "-outform", "DER", "-out", (box_.root() / "spki.der").string()});
    // The digest covers the DER bytes, not the PEM text, whose encoding and header lines would
    // give another value.
    const std::string digest = fdn::sha256_hex(read_file(box_.root() / "spki.der"));
    write_file(folder / "rovoze-capability-verification.json",
               json::to_compact(json::Value::ordered_object()
                                    .set("schema", "rovoze.re-diru-capability-verification.v1")
                                    .set("algorithm", "ed25519")
                                    .set("audience", "re-diru")
                                    .set("keyId", "k1")
                                    .set("publicKeyPath", pem.string())
                                    .set("publicKeySpkiSha256", digest)));

    const fs::path out = box_.root() / "start.out";
    fdn::ProcessSpec spec;
    spec.program = shell_program().string();
    spec.args = {"start-pack", "base"};
    spec.inherit_environment = false;
    for (const auto& [k, v] : box_.env()) spec.set_env.emplace_back(k, v);
    // Points the shell at the folder holding the key files; the key id and PEM path written there
    // are looked for in the service's environment below.
    spec.set_env.emplace_back("ROVOZE_WORKER_HOME", home.string());
    spec.working_dir = box_.root().string();
    spec.stdout_to = fdn::Output::append_to(out.string());
    spec.stderr_to = fdn::Output::append_to((box_.root() / "start.err").string());
    spec.kill_with_parent = true;
    auto shell = fdn::start_process(spec);
    ASSERT_TRUE(shell.has_value());
    std::string said;
    fdn::test::eventually([&] {
        said = read_file(out);
        return said.ends_with("running; Ctrl-C to stop\n");
    }, std::chrono::seconds(50));
    ASSERT_EQ(said, "pack base started and healthy on :3510\nrunning; Ctrl-C to stop\n") << read_file(box_.root() / "start.err");

    auto health = fdn::http_request({.url = "http://127.0.0.1:3510/api/health"});
    ASSERT_TRUE(health.has_value());
    // Matched as exact text, so a re-diru build with another version fails here until this string
    // is updated.
    EXPECT_NE(health->body.find(R"("version":"0.8.28")"), std::string::npos) << health->body;
    auto holder = platform::find_port_listener(3510);
    ASSERT_TRUE(holder.has_value());
    EXPECT_EQ(holder->program, "re-diru");
    // On Linux this file holds the environment the process was started with, as entries each ended
    // by a NUL byte.
    const std::string environ = read_file("/proc/" + std::to_string(holder->pid) + "/environ");
    // Each row is searched with a NUL on both sides, so only a whole entry matches: a state root
    // ending in "base" is not found in one ending in "base2". The NUL put before the text lets the
    // first entry match too. The `s` suffix is needed, as a plain "\0" would convert to an empty
    // string.
    for (const std::string& row : {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID=k1"s, "LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH=" + pem.string(),
                                  "LW_BASE_STATE_ROOT=" + (box_.data_dir() / "base").string()})
        EXPECT_NE(("\0"s + environ).find("\0"s + row + "\0"s), std::string::npos) << row;
    EXPECT_EQ(environ.find("LW_BASE_PORT="), std::string::npos);
    EXPECT_TRUE(fs::is_directory(box_.data_dir() / "base"));

    ASSERT_EQ(::kill(shell->pid(), SIGINT), 0);
    auto code = shell->wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 130);
    // The pid was taken while the service was listening; once it has ended, the port lookup could
    // no longer give it.
    EXPECT_TRUE(process_gone(holder->pid));
}

}  // namespace
}  // namespace lwcore::test
