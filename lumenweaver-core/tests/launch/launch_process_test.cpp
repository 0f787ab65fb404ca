// The desktop start as a process: this test program starts itself again as the shell (with the
// headless desktop and stand-ins for the bootstrap, the services and the broker) and watches its
// exit code, its output, the tray agent files and what a fake broker on 127.0.0.1:3512 receives.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "foundation/process.hpp"
#include "launch/instance_lock.hpp"
#include "launch/launch.hpp"
#include "platform/local_origin.hpp"
#include "support/eventually.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_identity.hpp"
#include "support/private_network.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace {

std::vector<std::string> own_args() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    std::string cur;
    for (char c : all) {
        if (c == '\0') { out.push_back(cur); cur.clear(); }
        else cur += c;
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
}

// Runs before the test framework when this program was started as the shell.
const bool kIsShellChild = [] {
    if (std::getenv("LW_TEST_SLEEPER")) {
        // Lives until the test ends it, however slowly the machine runs.
        sleep(600);
        std::_Exit(0);
    }
    if (!std::getenv("LW_LAUNCH_CHILD")) return false;
    if (const char* gate = std::getenv("LW_TEST_START_GATE")) {
        // Starts meant to be simultaneous say that they are here ("<gate>.arrived"), then wait until
        // the test lets them all go at once.
        int arrived = ::open((std::string(gate) + ".arrived").c_str(), O_WRONLY | O_CLOEXEC);
        int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
        char b = 'a';
        if (arrived >= 0) (void)!::write(arrived, &b, 1);
        if (fd >= 0) (void)!::read(fd, &b, 1);
    }
    auto say = [](const char* line) { std::printf("%s\n", line); std::fflush(stdout); };
    // This program is the entry here: it reads the process environment once and hands it down.
    lwcore::DesktopLaunch launch{.args = own_args(), .environment = lwcore::platform::Environment::process()};
    launch.bootstrap = [say]() -> fdn::Result<void> {
        if (std::getenv("LW_TEST_BOOTSTRAP_FAIL")) return fdn::fail("runtime-manifest.json is missing");
        say("bootstrapped");
        return {};
    };
    launch.make_dispatcher = [] {
        return [](const lwcore::DesktopRoles&, const lwcore::CommandCall& call, const lwcore::CommandReply& reply) {
            reply(fdn::fail("dispatched " + call.name));
            return true;
        };
    };
    // A start-up hook in small: "open-home" and "quit" in the tray, and the home window.
    launch.setup_shell = [](lwcore::Desktop& d) -> fdn::Result<void> {
        d.set_menu_handler([](lwcore::Desktop& desktop, const std::string& id) {
            if (id == "open-home") (void)desktop.create_window({"home", lwcore::local_page_url("/index.html")});
            if (id == "quit") desktop.exit(0);
        });
        TRY(d.set_tray("Lumenweaver", {lwcore::MenuItem::action("open-home", "Home"), lwcore::MenuItem::action("quit", "Quit")}));
        return d.create_window({"home", lwcore::local_page_url("/index.html")});
    };
    launch.stop_services = [say] { say("services stopped"); };
    launch.stop_session_broker = [say] { say("broker stopped"); };
    launch.log = [](std::string_view line) { std::printf("log %.*s\n", static_cast<int>(line.size()), line.data()); };
    int code = lwcore::ShellLifetime(std::move(launch)).run();
    std::fflush(nullptr);
    std::_Exit(code);
}();

// A whole run of a shell start; far above what any start takes, even on a loaded machine.
const fdn::RunOptions kRunLimit{std::chrono::milliseconds(120'000)};

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(home_ / ".rovoze"); }

    fdn::ProcessSpec shell(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        fdn::ProcessSpec spec;
        spec.program = self_exe();
        spec.args = std::move(args);
        spec.set_env = {{"LW_LAUNCH_CHILD", "1"}, {"HOME", home_.path().string()}, {"LW_DESKTOP", "headless"},
                        {"XDG_DATA_HOME", (home_ / "data").string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()}};
        for (auto& e : env) spec.set_env.push_back(std::move(e));
        spec.unset_env = {"USERPROFILE", "DISPLAY", "WAYLAND_DISPLAY"};
        spec.stdout_to = fdn::Output::capture();
        spec.stderr_to = fdn::Output::capture();
        spec.kill_with_parent = true;
        return spec;
    }

    std::filesystem::path lock() const { return home_ / ".rovoze" / "tray-agent.lock"; }
    std::filesystem::path tray_json() const { return home_ / ".rovoze" / "tray-agent.json"; }

    fdn::test::TempDir home_{"lw-launch"};
};

TEST_F(LaunchTest, SecondStartForwardsItsActivationAndExits) {
    lwcore::test::FakeBroker broker(200, lwcore::test::kBrokerPort, true);
    ASSERT_TRUE(broker.ok()) << "port 3512 is taken";
    struct Row { std::vector<std::string> args; const char* tray_json; const char* request; };
    const Row rows[] = {
        {{}, nullptr, R"(POST /api/shell/activate {"action":"open-home"})"},
        {{}, R"({"trayOnly":true})", R"(POST /api/shell/activate {"action":"open-sharing"})"},
        {{"--profile", "compute"}, nullptr, R"(POST /api/shell/activate {"action":"open-home"})"},
        {{"x.zuzod", "lumenweaver://open/home?x=1"}, nullptr,
         R"(POST /api/shell/activate {"action":"deep-link","url":"lumenweaver://open/home?x=1"})"},
        {{"/tmp/Report.ZUZOD"}, nullptr, R"(POST /api/shell/activate {"action":"open-zuzod","path":"/tmp/Report.ZUZOD"})"},
        {{"lumenweaver://auth/cb?code=7", "lumenweaver://open/home"}, nullptr,
         R"(POST /api/session/adopt {"url":"lumenweaver://auth/cb?code=7"})"},
    };
    std::size_t seen = 0;
    for (const auto& r : rows) {
        std::filesystem::remove(tray_json());
        if (r.tray_json) std::ofstream(tray_json()) << r.tray_json;
        auto run = fdn::run_process(shell(r.args), kRunLimit);
        ASSERT_TRUE(run.has_value()) << run.error().text;
        EXPECT_EQ(run->exit_code, 0) << run->err;
        EXPECT_EQ(run->err, "[lumenweaver-core] activation forwarded to running Core\n");
        EXPECT_EQ(run->out, "");  // no bootstrap, no desktop
        EXPECT_FALSE(std::filesystem::exists(lock()));
        auto got = broker.requests();
        ASSERT_EQ(got.size(), seen + 1);
        EXPECT_EQ(got.back(), r.request);
        ++seen;
    }
}

TEST_F(LaunchTest, TheShellProgramForwardsBeforeItBootstraps) {
    lwcore::test::FakeBroker broker(200, lwcore::test::kBrokerPort, true);
    ASSERT_TRUE(broker.ok()) << "port 3512 is taken";
    auto spec = shell({"--open-sharing"});
    spec.program = lwcore::test::shell_program().string();
    // No stage and no resource folder: a start that got as far as the bootstrap would fail.
    spec.set_env.emplace_back("LW_CORE_STAGE", (home_ / "no-stage").string());
    auto run = fdn::run_process(spec, kRunLimit);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0) << run->err;
    EXPECT_EQ(run->err, "[lumenweaver-core] activation forwarded to running Core\n");
    EXPECT_EQ(broker.requests(), std::vector<std::string>{R"(POST /api/shell/activate {"action":"open-sharing"})"});
}

TEST_F(LaunchTest, RefusedForwardWithALiveShellInTheLockEndsWithTheOpenError) {
    // A live process of this very program stands in for the running shell.
    fdn::ProcessSpec sleeper;
    sleeper.program = self_exe();
    sleeper.set_env = {{"LW_TEST_SLEEPER", "1"}};
    sleeper.kill_with_parent = true;
    auto holder = fdn::start_process(sleeper);
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(lwcore::is_core_process_alive(static_cast<std::uint32_t>(holder->pid())));
    struct Row { int status; std::string error; };
    const Row rows[] = {
        {409, "running session broker did not accept shell activation: HTTP 409"},
        {204, "running session broker rejected shell activation"},
        // A listener that never answers: the forward gives up after 4 seconds.
        {0, "running session broker did not accept shell activation: transport "},
    };
    for (const auto& r : rows) {
        lwcore::test::FakeBroker broker(r.status, lwcore::test::kBrokerPort);
        ASSERT_TRUE(broker.ok());
        std::ofstream(lock()) << "  " << holder->pid() << "\r\n";
        auto started = std::chrono::steady_clock::now();
        auto run = fdn::run_process(shell({}), kRunLimit);
        auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(run.has_value());
        EXPECT_EQ(run->exit_code, 1);
        const std::string expected = "[lumenweaver-core] Lumenweaver could not open: the running Core (pid " +
                                     std::to_string(holder->pid()) + ") did not accept activation: " + r.error;
        if (r.status == 0) {
            EXPECT_TRUE(run->err.starts_with(expected)) << run->err;
            EXPECT_GE(took, std::chrono::milliseconds(3900));
            EXPECT_LT(took, std::chrono::milliseconds(15000));
        } else {
            EXPECT_EQ(run->err, expected + "\n");
        }
        EXPECT_EQ(slurp(lock()), "  " + std::to_string(holder->pid()) + "\r\n");  // untouched
    }
    (void)holder->kill_tree();
}

TEST_F(LaunchTest, ALockNamingAnotherProgramIsTakenOver) {
    // The broker refuses: the lock decides.
    lwcore::test::FakeBroker broker(503, lwcore::test::kBrokerPort);
    ASSERT_TRUE(broker.ok());
    fdn::ProcessSpec other;
    other.program = "sleep";
    other.args = {"30"};
    other.kill_with_parent = true;
    auto sleeper = fdn::start_process(other);
    ASSERT_TRUE(sleeper.has_value());
    std::ofstream(lock()) << sleeper->pid() << "\n";
    auto run = fdn::run_process(shell({}, {{"LW_TEST_BOOTSTRAP_FAIL", "1"}}), kRunLimit);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 1);
    EXPECT_EQ(run->err, "[lumenweaver-core] Lumenweaver failed to start: runtime-manifest.json is missing\n");
    // The lock now names the failed start, which the next start finds dead.
    auto text = slurp(lock());
    EXPECT_NE(text, std::to_string(sleeper->pid()) + "\n");
    EXPECT_TRUE(text.ends_with("\n"));
    (void)sleeper->kill_tree();
}

// What another program may leave in place of a tray agent file.
enum class Stand { Folder, Fifo, JustOverBound, AtBound };

// Puts `stand` at `path`; a file of the bound's size (or one byte more) starts with `text`.
void place(const std::filesystem::path& path, Stand stand, const std::string& text) {
    std::filesystem::remove_all(path);
    switch (stand) {
        case Stand::Folder: std::filesystem::create_directories(path / "inside"); return;
        case Stand::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); return;
        case Stand::JustOverBound:
        case Stand::AtBound: {
            std::string bytes = text;
            const std::size_t size = lwcore::kOutsideFileLimit + (stand == Stand::JustOverBound ? 1 : 0);
            bytes.resize(size, ' ');
            std::ofstream(path, std::ios::binary) << bytes;
            return;
        }
    }
}

TEST_F(LaunchTest, ATrayAgentRecordThatCannotBeReadMeansNotTrayOnly) {
    lwcore::test::FakeBroker broker(200, lwcore::test::kBrokerPort, true);
    ASSERT_TRUE(broker.ok()) << "port 3512 is taken";
    struct Case {
        Stand stand;
        const char* request;
    };
    const Case cases[] = {
        {Stand::Folder, R"(POST /api/shell/activate {"action":"open-home"})"},
        {Stand::Fifo, R"(POST /api/shell/activate {"action":"open-home"})"},
        {Stand::JustOverBound, R"(POST /api/shell/activate {"action":"open-home"})"},
        {Stand::AtBound, R"(POST /api/shell/activate {"action":"open-sharing"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stand));
        ASSERT_NO_FATAL_FAILURE(place(tray_json(), c.stand, R"({"trayOnly":true})"));
        auto run = fdn::run_process(shell({}), kRunLimit);
        ASSERT_TRUE(run.has_value()) << run.error().text;
        EXPECT_EQ(run->exit_code, 0) << run->err;
        EXPECT_EQ(run->err, "[lumenweaver-core] activation forwarded to running Core\n");
        ASSERT_FALSE(broker.requests().empty());
        EXPECT_EQ(broker.requests().back(), c.request);
    }
}

TEST_F(LaunchTest, ALockThatCannotBeReadLetsTheStartGoOn) {
    lwcore::test::FakeBroker broker(503, lwcore::test::kBrokerPort);
    ASSERT_TRUE(broker.ok());
    // A live process of this very program stands in for the shell that the lock names.
    fdn::ProcessSpec sleeper;
    sleeper.program = self_exe();
    sleeper.set_env = {{"LW_TEST_SLEEPER", "1"}};
    sleeper.kill_with_parent = true;
    auto holder = fdn::start_process(sleeper);
    ASSERT_TRUE(holder.has_value());
    const std::string pid = std::to_string(holder->pid());
    const std::string failed = "[lumenweaver-core] Lumenweaver failed to start: runtime-manifest.json is missing\n";
    struct Case {
        Stand stand;
        int exit_code;
        std::string err;
    };
    const Case cases[] = {
        {Stand::Folder, 1, failed},
        {Stand::Fifo, 1, failed},
        {Stand::JustOverBound, 1, failed},
        {Stand::AtBound, 1,
         "[lumenweaver-core] Lumenweaver could not open: the running Core (pid " + pid +
             ") did not accept activation: running session broker did not accept shell activation: HTTP 503\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stand));
        ASSERT_NO_FATAL_FAILURE(place(lock(), c.stand, pid + "\n"));
        auto run = fdn::run_process(shell({}, {{"LW_TEST_BOOTSTRAP_FAIL", "1"}}), kRunLimit);
        ASSERT_TRUE(run.has_value()) << run.error().text;
        EXPECT_EQ(run->exit_code, c.exit_code) << run->err;
        EXPECT_EQ(run->err, c.err);
    }
    (void)holder->kill_tree();
}

TEST_F(LaunchTest, SimultaneousStartsRunExactlyOneShell) {
    // No broker: every forward is refused at once, so that the starts reach the lock together.
    if (lwcore::test::network_isolation() != lwcore::test::NetworkIsolation::PrivateNamespace)
        GTEST_SKIP() << "needs a network of its own: a listener on port 3512 of the machine would take the starts";
    // A lock left naming a live process of another program: every start looks that process up before
    // it decides, which is when two starts could both decide to run.
    fdn::ProcessSpec other;
    other.program = "sleep";
    other.args = {"600"};
    other.kill_with_parent = true;
    auto sleeper = fdn::start_process(other);
    ASSERT_TRUE(sleeper.has_value());
    const auto gate = home_ / "gate";
    const auto arrived = home_ / "gate.arrived";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(arrived.c_str(), 0600), 0);
    const int release = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    const int arrivals = ::open(arrived.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(release, 0);
    ASSERT_GE(arrivals, 0);
    constexpr int kStarts = 8;
    // A race shows only now and then; every round is a fresh chance for two starts to get through.
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::ofstream(lock(), std::ios::trunc) << sleeper->pid() << "\n";
        std::vector<fdn::ChildProcess> starts;
        auto out = [&](int i) { return home_ / ("out" + std::to_string(i)); };
        auto err = [&](int i) { return home_ / ("err" + std::to_string(i)); };
        for (int i = 0; i < kStarts; ++i) {
            std::filesystem::remove(out(i));
            std::filesystem::remove(err(i));
            auto spec = shell({}, {{"LW_TEST_START_GATE", gate.string()}});
            spec.stdout_to = fdn::Output::append_to(out(i).string());
            spec.stderr_to = fdn::Output::append_to(err(i).string());
            auto child = fdn::start_process(spec);
            ASSERT_TRUE(child.has_value()) << child.error().text;
            starts.push_back(std::move(*child));
        }
        for (int i = 0; i < kStarts; ++i) {
            char b = 0;
            ASSERT_EQ(::read(arrivals, &b, 1), 1);
        }
        ASSERT_EQ(::write(release, std::string(kStarts, 'x').data(), kStarts), kStarts);

        // Every start but one ends by itself; the one that took the lock keeps running.
        std::vector<std::optional<int>> codes(kStarts);
        auto ended = [&] { return std::count_if(codes.begin(), codes.end(), [](auto& c) { return c.has_value(); }); };
        fdn::test::eventually([&] {
            for (int i = 0; i < kStarts; ++i)
                if (!codes[i])
                    if (auto polled = starts[i].poll(); polled && *polled) codes[i] = **polled;
            return ended() >= kStarts - 1;
        }, std::chrono::seconds(60));
        ASSERT_EQ(ended(), kStarts - 1) << "more than one shell runs";
        const int winner = static_cast<int>(std::find(codes.begin(), codes.end(), std::nullopt) - codes.begin());
        const std::string pid = std::to_string(starts[winner].pid());
        EXPECT_EQ(slurp(lock()), pid + "\n");
        for (int i = 0; i < kStarts; ++i) {
            if (i == winner) continue;
            EXPECT_EQ(codes[i], 1);
            EXPECT_EQ(slurp(out(i)), "");  // no bootstrap
            EXPECT_TRUE(slurp(err(i)).starts_with("[lumenweaver-core] Lumenweaver could not open: the running Core (pid " +
                                                  pid + ") did not accept activation: "))
                << slurp(err(i));
        }
        // Ctrl-C gives the lock back once the shell is up; a start ended before that leaves a lock
        // naming a dead process, which the next start takes over.
        fdn::test::eventually([&] { return slurp(out(winner)).find("ready\n") != std::string::npos; },
                              std::chrono::seconds(60));
        ASSERT_NE(slurp(out(winner)).find("ready\n"), std::string::npos) << slurp(out(winner));
        ASSERT_EQ(kill(starts[winner].pid(), SIGTERM), 0);
        auto code = starts[winner].wait_for(std::chrono::seconds(60));
        ASSERT_TRUE(code.has_value() && code->has_value());
        EXPECT_EQ(**code, 130);
        EXPECT_NE(slurp(out(winner)).find("bootstrapped\n"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(lock()));
    }
    ::close(release);
    ::close(arrivals);
    (void)sleeper->kill_tree();
}

TEST_F(LaunchTest, ALinkAtTheLocksPathIsNeverWrittenThrough) {
    lwcore::test::FakeBroker broker(503, lwcore::test::kBrokerPort);
    ASSERT_TRUE(broker.ok());
    struct Case {
        const char* name;
        bool target_exists;
    };
    const Case cases[] = {{"link to a file", true}, {"dangling link", false}};
    const auto target = home_ / "precious";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(target);
        std::filesystem::remove(lock());
        if (c.target_exists) std::ofstream(target) << "precious\n";
        std::filesystem::create_symlink(target, lock());
        auto run = fdn::run_process(shell({}, {{"LW_TEST_BOOTSTRAP_FAIL", "1"}}), kRunLimit);
        ASSERT_TRUE(run.has_value());
        // The start goes on without the lock, as with a lock that cannot be written.
        EXPECT_EQ(run->exit_code, 1);
        EXPECT_EQ(run->err, "[lumenweaver-core] Lumenweaver failed to start: runtime-manifest.json is missing\n");
        EXPECT_TRUE(std::filesystem::is_symlink(lock()));
        if (c.target_exists) EXPECT_EQ(slurp(target), "precious\n");
        else EXPECT_FALSE(std::filesystem::exists(target));
    }
}

class RunningShell : public LaunchTest {
protected:
    // Starts the shell with a control FIFO and waits for its "ready" line.
    void start(std::string program = {}) {
        // Held for the whole test so that no other listener on the port takes the forward; the shell
        // program itself starts its own broker there instead (the test has a network of its own).
        if (program.empty()) {
            if (!broker_) broker_.emplace(503, lwcore::test::kBrokerPort);
            ASSERT_TRUE(broker_->ok());
        }
        fifo_ = home_ / "control";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        out_ = home_ / "out.txt";
        auto spec = shell({}, {{"LW_HEADLESS_CONTROL", fifo_.string()}});
        for (const auto& e : extra_env_) spec.set_env.push_back(e);
        if (!program.empty()) {
            // The shell program itself, bootstrapping from a developer stage.
            spec.program = program;
            lwcore::test::write_file(home_ / "stage" / "runtime-manifest.json", lwcore::test::manifest_text());
            spec.set_env.emplace_back("LW_CORE_STAGE", (home_ / "stage").string());
        }
        spec.stdout_to = fdn::Output::append_to(out_.string());
        spec.stderr_to = fdn::Output::append_to((home_ / "err.txt").string());
        std::ofstream(tray_json()) << R"({"trayOnly":false})";
        auto child = fdn::start_process(spec);
        ASSERT_TRUE(child.has_value()) << child.error().text;
        child_.emplace(std::move(*child));
        // Read-write: opening never waits for the shell to open its end.
        int fd = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        control_ = ::fdopen(fd, "w");
        ASSERT_NE(control_, nullptr);
        ASSERT_TRUE(wait_for_line("ready")) << slurp(out_) << slurp(home_ / "err.txt");
    }
    void TearDown() override {
        if (control_) std::fclose(control_);
        if (child_) (void)child_->kill_tree();
    }
    void send(const std::string& line) {
        std::fprintf(control_, "%s\n", line.c_str());
        std::fflush(control_);
    }
    // Bounded polling: a start on a loaded machine can take many seconds; a hung one ends the wait.
    bool wait_for_line(const std::string& line) {
        return fdn::test::eventually(
            [&] { return ("\n" + slurp(out_)).find("\n" + line + "\n") != std::string::npos; }, std::chrono::seconds(60));
    }
    int wait_exit() {
        auto code = child_->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(code.has_value() && code->has_value());
        return code && *code ? **code : -1;
    }

    std::filesystem::path fifo_, out_;
    std::vector<std::pair<std::string, std::string>> extra_env_;
    std::optional<lwcore::test::FakeBroker> broker_;
    std::optional<fdn::ChildProcess> child_;
    FILE* control_ = nullptr;
};

TEST_F(RunningShell, ClosingTheLastWindowKeepsTheShellThenExitShutsDown) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(wait_for_line("window-created home lwui://localhost/index.html"));
    EXPECT_EQ(slurp(lock()), std::to_string(child_->pid()) + "\n");
    send("close home");
    ASSERT_TRUE(wait_for_line("exit-requested none prevented")) << slurp(out_);
    auto still = child_->poll();
    ASSERT_TRUE(still.has_value());
    EXPECT_FALSE(still->has_value()) << "the shell ended after its last window closed";
    // Reopening from the tray menu works while the shell lives in the tray.
    send("menu open-home");
    EXPECT_TRUE(wait_for_line("window-created home lwui://localhost/index.html"));
    send("invoke home list_packs {}");
    EXPECT_TRUE(wait_for_line("reply error dispatched list_packs")) << slurp(out_);
    send("menu quit");
    EXPECT_EQ(wait_exit(), 0);
    auto out = slurp(out_);
    EXPECT_NE(out.find("exit-requested 0 allowed\nservices stopped\nbroker stopped\nexit 0\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(lock()));
    EXPECT_FALSE(std::filesystem::exists(tray_json()));
}

TEST_F(RunningShell, TheShellProgramLivesInTheTrayAndShutsDownOnSignal) {
    ASSERT_NO_FATAL_FAILURE(start(lwcore::test::shell_program().string()));
    EXPECT_TRUE(wait_for_line("window-created home lwui://localhost/index.html")) << slurp(out_);
    EXPECT_EQ(slurp(lock()), std::to_string(child_->pid()) + "\n");
    // Home only hides on close: the shell lives on in the tray.
    send("close home");
    ASSERT_TRUE(wait_for_line("hidden home")) << slurp(out_);
    ASSERT_EQ(kill(child_->pid(), SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 130);
    EXPECT_FALSE(std::filesystem::exists(lock()));
    EXPECT_FALSE(std::filesystem::exists(tray_json()));
}

TEST_F(RunningShell, TheShellProgramsBrokerTakesSecondStartsAndLetsItsPortGoOnSignal) {
    lwcore::test::FakeIdentity authority;
    extra_env_ = {{"LW_IDENTITY_ORIGIN", authority.origin()}};
    ASSERT_NO_FATAL_FAILURE(start(lwcore::test::shell_program().string()));
    ASSERT_TRUE(wait_for_line("window-created home lwui://localhost/index.html")) << slurp(out_);
    auto second = [&](const std::string& arg) {
        auto spec = shell({arg}, extra_env_);
        spec.program = lwcore::test::shell_program().string();
        spec.set_env.emplace_back("LW_CORE_STAGE", (home_ / "stage").string());
        return fdn::run_process(spec, kRunLimit);
    };
    // A deep link and an auth callback are handed to the running shell; the second start ends.
    auto link = second("lumenweaver://sharing?action=open-home");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->exit_code, 0) << link->err;
    EXPECT_TRUE(authority.requests().empty());
    auto callback = second("lumenweaver://auth/?ticket=" + std::string(64, 'b') + "&origin=" + authority.origin());
    ASSERT_TRUE(callback.has_value());
    EXPECT_EQ(callback->exit_code, 0) << callback->err;
    ASSERT_FALSE(authority.requests().empty());
    EXPECT_EQ(authority.requests()[0].target, "/api/auth/redeem-token");
    EXPECT_TRUE(std::filesystem::exists(home_ / "data" / "Lumenweaver" / "session.dpapi"));

    ASSERT_EQ(kill(child_->pid(), SIGINT), 0);
    EXPECT_EQ(wait_exit(), 130);
    lwcore::test::FakeBroker after(503, lwcore::test::kBrokerPort);
    EXPECT_TRUE(after.ok()) << "the stopped shell still holds port 3512";
}

TEST_F(RunningShell, ExplicitExitKeepsItsCode) {
    ASSERT_NO_FATAL_FAILURE(start());
    send("exit 3");
    EXPECT_EQ(wait_exit(), 3);
    EXPECT_FALSE(std::filesystem::exists(lock()));
}

TEST_F(RunningShell, ExitRemovesTheLockOnlyWhileItIsStillOurs) {
    struct Case {
        const char* name;
        // What another program does to the lock while the shell runs; returns the lock's text then.
        std::function<std::string(const std::filesystem::path& lock, const std::string& pid)> meddle;
        bool removed;
    };
    const Case cases[] = {
        {"untouched", [](const std::filesystem::path&, const std::string& pid) { return pid + "\n"; }, true},
        {"rewritten with another id",
         [](const std::filesystem::path& lock, const std::string&) {
             std::ofstream(lock, std::ios::trunc) << "4711\n";
             return std::string("4711\n");
         },
         false},
        {"replaced by another file naming the shell",
         [](const std::filesystem::path& lock, const std::string& pid) {
             std::ofstream(lock.string() + ".new") << pid << "\n";
             std::filesystem::rename(lock.string() + ".new", lock);
             return pid + "\n";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string pid = std::to_string(child_->pid());
        ASSERT_EQ(slurp(lock()), pid + "\n");
        const std::string text = c.meddle(lock(), pid);
        send("menu quit");
        EXPECT_EQ(wait_exit(), 0);
        EXPECT_EQ(std::filesystem::exists(lock()), !c.removed);
        if (!c.removed) {
            EXPECT_EQ(slurp(lock()), text);
        }
        std::fclose(control_);
        control_ = nullptr;
        child_.reset();
        std::filesystem::remove(fifo_);
        std::filesystem::remove(out_);
        std::filesystem::remove(lock());
    }
}

TEST_F(RunningShell, ControlSignalsShutDownTheShell) {
    struct Case {
        int signal;
        int exit_code;
    };
    // Ctrl-C keeps its console-control code; the terminal closing ends with 128 + SIGHUP.
    const Case cases[] = {{SIGTERM, 130}, {SIGINT, 130}, {SIGHUP, 129}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(kill(child_->pid(), c.signal), 0);
        EXPECT_EQ(wait_exit(), c.exit_code);
        auto out = slurp(out_);
        EXPECT_NE(out.find("services stopped\nbroker stopped\n"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(lock()));
        EXPECT_FALSE(std::filesystem::exists(tray_json()));
        std::fclose(control_);
        control_ = nullptr;
        child_.reset();
        std::filesystem::remove(fifo_);
        std::filesystem::remove(out_);
    }
}

}  // namespace
