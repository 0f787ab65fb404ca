// The desktop start as a process: this test program starts itself again as the shell (with the
// headless desktop and stand-ins for the bootstrap, the services and the broker) and watches its
// exit code, its output, the tray agent files and what a fake broker on 127.0.0.1:3512 receives.
#include <gtest/gtest.h>

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/process.hpp"
#include "launch/instance_lock.hpp"
#include "launch/launch.hpp"
#include "support/fake_broker.hpp"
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
    auto say = [](const char* line) { std::printf("%s\n", line); std::fflush(stdout); };
    lwcore::DesktopLaunch launch;
    launch.args = own_args();
    launch.bootstrap = [say]() -> fdn::Result<void> {
        if (std::getenv("LW_TEST_BOOTSTRAP_FAIL")) return fdn::fail("runtime-manifest.json is missing");
        say("bootstrapped");
        return {};
    };
    launch.make_dispatcher = [] {
        return [](lwcore::Desktop&, const lwcore::CommandCall& call, const lwcore::CommandReply& reply) {
            reply(fdn::fail("dispatched " + call.name));
            return true;
        };
    };
    launch.stop_services = [say] { say("services stopped"); };
    launch.stop_session_broker = [say] { say("broker stopped"); };
    launch.log = [](std::string_view line) { std::printf("log %.*s\n", static_cast<int>(line.size()), line.data()); };
    int code = lwcore::run_desktop_launch(std::move(launch));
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

    lwcore::test::TempDir home_{"lw-launch"};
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
    spec.program = LWCORE_BIN;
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

class RunningShell : public LaunchTest {
protected:
    // Starts the shell with a control FIFO and waits for its "ready" line.
    void start(std::string program = {}) {
        // Held for the whole test so that no other listener on the port takes the forward.
        if (!broker_) broker_.emplace(503, lwcore::test::kBrokerPort);
        ASSERT_TRUE(broker_->ok());
        fifo_ = home_ / "control";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        out_ = home_ / "out.txt";
        auto spec = shell({}, {{"LW_HEADLESS_CONTROL", fifo_.string()}});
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            if (("\n" + slurp(out_)).find("\n" + line + "\n") != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    int wait_exit() {
        auto code = child_->wait_for(std::chrono::seconds(60));
        EXPECT_TRUE(code.has_value() && code->has_value());
        return code && *code ? **code : -1;
    }

    std::filesystem::path fifo_, out_;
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
    ASSERT_NO_FATAL_FAILURE(start(LWCORE_BIN));
    EXPECT_TRUE(wait_for_line("window-created home lwui://localhost/index.html")) << slurp(out_);
    EXPECT_EQ(slurp(lock()), std::to_string(child_->pid()) + "\n");
    send("close home");
    ASSERT_TRUE(wait_for_line("exit-requested none prevented")) << slurp(out_);
    ASSERT_EQ(kill(child_->pid(), SIGTERM), 0);
    EXPECT_EQ(wait_exit(), 130);
    EXPECT_FALSE(std::filesystem::exists(lock()));
    EXPECT_FALSE(std::filesystem::exists(tray_json()));
}

TEST_F(RunningShell, ExplicitExitKeepsItsCode) {
    ASSERT_NO_FATAL_FAILURE(start());
    send("exit 3");
    EXPECT_EQ(wait_exit(), 3);
    EXPECT_FALSE(std::filesystem::exists(lock()));
}

TEST_F(RunningShell, TerminationSignalsShutDownWithCode130) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(kill(child_->pid(), sig), 0);
        EXPECT_EQ(wait_exit(), 130);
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
