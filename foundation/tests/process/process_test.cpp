#include <boost/system/system_error.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using fdn::Output;
using fdn::ProcessSpec;

ProcessSpec sh(std::string script) {
    ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", std::move(script)};
    s.stdout_to = Output::capture();
    s.stderr_to = Output::capture();
    return s;
}

class TempDir : public ::testing::Test {
protected:
    fdn::test::TempDir tmp_{"lw-proc-test"};
    std::string dir_ = tmp_.path().string();
};

// Running and not a zombie (an orphan's zombie may linger when pid 1 does not reap).
bool alive(int pid) {
    auto stat = fdn::read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    auto paren = stat->rfind(')');
    return paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z';
}

TEST(Process, ExitCodesAndCapturedStreams) {
    struct Case {
        const char* script;
        int code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"exit 0", 0, "", ""},
        {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
        {"printf 'a b'; printf '%s' \"$1\"", 0, "a b", ""},
        {"kill -TERM $$", 128 + SIGTERM, "", ""},
        {"kill -KILL $$", 128 + SIGKILL, "", ""},
    };
    for (const auto& c : cases) {
        auto r = fdn::run_process(sh(c.script));
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->exit_code, c.code) << c.script;
        EXPECT_EQ(r->out, c.out) << c.script;
        EXPECT_EQ(r->err, c.err) << c.script;
        EXPECT_FALSE(r->timed_out);
    }
    ProcessSpec t;
    t.program = "true";
    EXPECT_EQ(fdn::run_process(t)->exit_code, 0);
    t.program = "false";
    EXPECT_EQ(fdn::run_process(t)->exit_code, 1);
}

TEST(Process, ArgumentsAreNeverShellWords) {
    ProcessSpec s;
    s.program = "printf";
    s.args = {"%s|", "$(echo hi)", "a;b", "*", "", "it's"};
    s.stdout_to = Output::capture();
    auto r = fdn::run_process(s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "$(echo hi)|a;b|*||it's|");
}

TEST(Process, StartFailuresAreErrors) {
    ProcessSpec s;
    s.program = "lw-no-such-program";
    EXPECT_EQ(fdn::run_process(s).error().text, "cannot start lw-no-such-program: not found in PATH");
    EXPECT_EQ(fdn::run_process(s).error().code, fdn::kProcessNotStarted);
    EXPECT_EQ(fdn::start_failure_cause(fdn::run_process(s).error(), s.program), "not found in PATH");
    s.program = "/nonexistent/prog";
    EXPECT_FALSE(fdn::run_process(s));
    s = sh("true");
    s.working_dir = "/nonexistent-folder";
    auto r = fdn::run_process(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cannot start sh: No such file or directory");

    // A child forked for a program it could not become is collected before the failure returns.
    for (const char* program : {"/nonexistent/prog", "/dev/null"}) {
        ProcessSpec missing;
        missing.program = program;
        EXPECT_FALSE(fdn::start_process(missing)) << program;
        siginfo_t info{};
        const bool zombie = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        EXPECT_FALSE(zombie) << program << ": child " << info.si_pid;
    }
}

constexpr int kWrongFailure = 1, kNoStartWithRoom = 2, kNoLimit = 3, kThrew = 4, kLeftOpen = 5, kNoShortage = 6;

// Whether a failed start is the starter's shortage: 503 and the system's word for it.
bool is_shortage_failure(const fdn::Error& e) {
    return e.status == 503 && e.text.find("Too many open files") != std::string::npos;
}

// The two ways a child's streams are set up: files and the null device, or pipes at all three.
ProcessSpec files_spec() {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exit 0"};
    spec.stdout_to = Output::append_to("/dev/null");
    spec.stderr_to = Output::discard();
    return spec;
}

ProcessSpec pipes_spec() {
    ProcessSpec spec = sh("cat; echo out; echo err >&2");
    spec.stdin_from = fdn::Input::pipe;
    return spec;
}

// Starts `spec` and lets it end: 0 when it ran, was refused for the shortage, or (with `room`) ran
// at all; the failure code otherwise.
int start_and_end(const ProcessSpec& spec, bool room) {
    auto child = fdn::start_process(spec);
    if (!child) {
        if (is_shortage_failure(child.error()) && !room) return 0;
        std::fprintf(stderr, "%s\n", child.error().text.c_str());
        return room ? kNoStartWithRoom : kWrongFailure;
    }
    if (spec.stdout_to.kind == Output::Kind::capture) {
        auto out = child->collect_output();
        if (!out || out->exit_code != 0 || out->out != "out\n") return kWrongFailure;
    } else if (!child->wait()) {
        return kWrongFailure;
    }
    return 0;
}

// Opens the null device until the open-file limit refuses: the descriptors it took.
std::vector<int> hold_every_descriptor() {
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    return held;
}

// Lowers this process's open-file limit, then starts children in every way the starter tests below
// do while descriptors are free: the undefined-behaviour sanitizer checks a polymorphic object's type
// the first time it meets the type, through a pipe it opens, and takes a check it cannot make for a
// fault. It meets here the types that a start passes through, a failed one too (an error category,
// Boost's exception).
int lower_limit_and_meet_the_types() {
    const rlimit files{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return kNoLimit;
    ProcessSpec no_folder;
    no_folder.program = "/bin/sh";
    no_folder.working_dir = "/nonexistent-folder";
    if (fdn::start_process(no_folder)) return kWrongFailure;
    try {
        boost::throw_exception(boost::system::system_error(EMFILE, boost::system::system_category()));
    } catch (const boost::system::system_error& e) {
        if (e.code().value() != EMFILE) return kWrongFailure;
    }
    for (const ProcessSpec& spec : {files_spec(), pipes_spec()})
        if (const int failed = start_and_end(spec, true)) return failed;
    return 0;
}

// Lowers this process's open-file limit, fills it and starts a child with 0, 1, 2, ... descriptors
// free: 0 when each start succeeded or failed with 503 and the system's word for the shortage, and
// left nothing open behind it either way.
int start_with_free_descriptors() {
    if (const int failed = lower_limit_and_meet_the_types()) return failed;
    const std::size_t baseline = fdn::test::open_descriptors();
    std::vector<int> held;
    const auto release = [&] {
        for (int fd : held) ::close(fd);
        held.clear();
    };
    constexpr int kRoom = 16;
    for (const ProcessSpec& spec : {files_spec(), pipes_spec()}) {
        for (int free = 0; free <= kRoom; ++free) {
            held = hold_every_descriptor();
            for (int i = 0; i < free && !held.empty(); ++i) {
                ::close(held.back());
                held.pop_back();
            }
            const int failed = start_and_end(spec, free == kRoom);
            release();
            if (failed) {
                std::fprintf(stderr, "%d free\n", free);
                return failed;
            }
            if (const std::size_t now = fdn::test::open_descriptors(); now != baseline) {
                std::fprintf(stderr, "%d free: %zu descriptors open after the start, %zu before\n", free, now, baseline);
                return kLeftOpen;
            }
        }
    }
    return 0;
}

// Runs `body` in a forked copy of this process, which may lower its own limits, and expects it to
// end with 0. Nothing may leave the copy but through _exit: an exception would reach the test
// framework of the forked copy.
void expect_in_own_process(int (*body)(), const char* codes) {
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        try {
            ::_exit(body());
        } catch (...) {
            ::_exit(kThrew);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status)) << "the starter ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << codes;
}

// However few descriptors are free, a start either succeeds or fails with 503 and the system's word
// for the shortage, never by ending its starter, and leaves nothing open behind it; with enough free
// again it succeeds. The starter is a process of its own, whose open-file limit is lowered and then
// filled but for 0, 1, 2, ... descriptors.
TEST(Process, AStartShortOfDescriptorsIsA503Failure) {
    expect_in_own_process(start_with_free_descriptors,
                          "1: a failure other than a 503 shortage, 2: no start with room, 3: no limit set, 4: an "
                          "exception, 5: a descriptor left open");
}

// Many threads start children at once under a limit that holds about one start at a time: each start
// runs or is refused for the shortage, and once they are done the process holds what it held before,
// and a start succeeds again.
int burst_of_starts() {
    if (const int failed = lower_limit_and_meet_the_types()) return failed;
    const std::size_t baseline = fdn::test::open_descriptors();
    constexpr int kThreads = 8, kStarts = 25;
    std::atomic<int> failure{0}, short_of_descriptors{0};
    // The threads start and end while descriptors are free (the sanitizer checks their types then),
    // in four steps taken together with this one: all running; the limit filled; all done; the limit
    // free again.
    std::barrier step(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            step.arrive_and_wait();
            step.arrive_and_wait();
            for (int i = 0; i < kStarts; ++i) {
                auto child = fdn::start_process(pipes_spec());
                if (!child) {
                    if (!is_shortage_failure(child.error())) {
                        std::fprintf(stderr, "%s (%d)\n", child.error().text.c_str(), child.error().status);
                        failure = kWrongFailure;
                    }
                    ++short_of_descriptors;
                    continue;
                }
                auto out = child->collect_output();
                if (!out) {
                    std::fprintf(stderr, "%s\n", out.error().text.c_str());
                    failure = kWrongFailure;
                }
            }
            step.arrive_and_wait();
            step.arrive_and_wait();
        });
    }
    step.arrive_and_wait();
    // Room for one start's pipes and the launcher's own descriptors, and a few over.
    std::vector<int> held = hold_every_descriptor();
    for (int i = 0; i < 14 && !held.empty(); ++i) {
        ::close(held.back());
        held.pop_back();
    }
    step.arrive_and_wait();
    step.arrive_and_wait();
    for (int fd : held) ::close(fd);
    step.arrive_and_wait();
    for (auto& t : threads) t.join();
    if (failure) return failure;
    if (short_of_descriptors == 0) return kNoShortage;
    if (const std::size_t now = fdn::test::open_descriptors(); now != baseline) {
        std::fprintf(stderr, "%zu descriptors open after the burst, %zu before\n", now, baseline);
        return kLeftOpen;
    }
    return start_and_end(pipes_spec(), true);
}

TEST(Process, ABurstOfStartsShortOfDescriptorsLeavesNothingOpen) {
    expect_in_own_process(burst_of_starts,
                          "1: a failure other than a 503 shortage, 2: no start afterwards, 3: no limit set, 4: an "
                          "exception, 5: a descriptor left open, 6: the burst never ran short");
}

TEST_F(TempDir, TextsHoldingNulAreRefusedAndNothingStarts) {
    // Each ProcessSpec would start sh and leave a mark, were it cut at its NUL on the way to the system.
    const std::string nul("\0", 1);
    const std::string mark = dir_ + "/ran";
    auto marking = [&] {
        ProcessSpec s;
        s.program = "sh";
        s.args = {"-c", "echo x > '" + mark + "'"};
        return s;
    };
    struct Case {
        std::function<void(ProcessSpec&)> change;
        std::string start_error;
    };
    const Case cases[] = {
        {[&](ProcessSpec& s) { s.program = "sh" + nul + "x"; }, "cannot start sh\\0x: program holds a NUL byte: sh\\0x"},
        {[&](ProcessSpec& s) { s.args.push_back("HEAD" + nul + "--x"); },
         "cannot start sh: argument 3 holds a NUL byte: HEAD\\0--x"},
        {[&](ProcessSpec& s) { s.working_dir = dir_ + nul + "/elsewhere"; },
         "cannot start sh: working folder holds a NUL byte: " + dir_ + "\\0/elsewhere"},
        {[&](ProcessSpec& s) { s.set_env = {{"LW_TEST", "secret" + nul + "x"}}; },
         "cannot start sh: environment variable LW_TEST holds a NUL byte"},
        {[&](ProcessSpec& s) { s.set_env = {{"LW" + nul + "TEST", "v"}}; },
         "cannot start sh: environment variable LW\\0TEST holds a NUL byte"},
        {[&](ProcessSpec& s) { s.stderr_to = Output::append_to(dir_ + "/log" + nul + "x"); },
         "cannot start sh: output file holds a NUL byte: " + dir_ + "/log\\0x"},
    };
    for (const auto& c : cases) {
        ProcessSpec s = marking();
        c.change(s);
        auto ran = fdn::run_process(s);
        ASSERT_FALSE(ran) << c.start_error;
        EXPECT_EQ(ran.error().text, c.start_error);
        EXPECT_EQ(ran.error().code, fdn::kNulByteCode);
        auto started = fdn::start_process(s);
        ASSERT_FALSE(started) << c.start_error;
        EXPECT_EQ(started.error().text, c.start_error);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    ASSERT_EQ(fdn::run_process(marking())->exit_code, 0);  // the same ProcessSpec without a NUL leaves its mark
    EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST_F(TempDir, EnvironmentWorkingFolderAndAppendedFiles) {
    ::setenv("LW_TEST_KEEP", "kept", 1);
    ::setenv("GIT_DIR", "/somewhere/.git", 1);
    ProcessSpec s = sh("echo \"$LW_TEST_KEEP|${GIT_DIR-unset}|$LW_TEST_NEW|$(pwd)\"");
    s.unset_env = {"GIT_DIR"};
    s.set_env = {{"LW_TEST_NEW", "new value"}};
    s.working_dir = dir_;
    auto r = fdn::run_process(s);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->out, "kept|unset|new value|" + dir_ + "\n");

    s = sh("echo \"${LW_TEST_KEEP-none}|${HOME-nohome}\"");
    s.inherit_environment = false;
    s.set_env = {{"PATH", "/usr/bin:/bin"}};
    EXPECT_EQ(fdn::run_process(s)->out, "none|nohome\n");
    ::unsetenv("LW_TEST_KEEP");
    ::unsetenv("GIT_DIR");

    const std::string log = dir_ + "/run.log";
    ASSERT_TRUE(fdn::replace_file(log, "earlier\n"));
    for (const char* word : {"one", "two"}) {
        ProcessSpec w = sh(std::string("echo ") + word + "; echo " + word + "-err >&2");
        w.stdout_to = Output::append_to(log);
        w.stderr_to = Output::append_to(log);
        ASSERT_EQ(fdn::run_process(w)->exit_code, 0);
    }
    EXPECT_EQ(*fdn::read_file(log), "earlier\none\none-err\ntwo\ntwo-err\n");

    ProcessSpec quiet = sh("echo hidden; cat");  // stdin is /dev/null, so cat ends at once
    quiet.stdout_to = Output::discard();
    auto q = fdn::run_process(quiet, {.timeout = 5s});
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->timed_out);
    EXPECT_EQ(q->out, "");
}

TEST(Process, TimeoutKillsTheWholeTree) {
    // The grandchild leaves the group (setsid), so only the /proc walk finds it.
    ProcessSpec s = sh("sleep 60 & setsid sleep 61 & echo $!; sleep 62");
    s.stderr_to = Output::inherit();
    auto start = std::chrono::steady_clock::now();
    auto r = fdn::run_process(s, {.timeout = 300ms});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->exit_code, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    int grandchild = std::atoi(r->out.c_str());
    ASSERT_GT(grandchild, 1);
    EXPECT_TRUE(fdn::test::eventually([&] { return !alive(grandchild); }));
}

TEST(Process, CaptureLimitKeepsTheHeadAndDrainsTheRest) {
    auto r = fdn::run_process(sh("head -c 100000 /dev/zero | tr '\\0' x"), {.capture_limit = 1000});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, std::string(1000, 'x'));
    EXPECT_TRUE(r->out_truncated);
    EXPECT_FALSE(r->err_truncated);
}

TEST(Process, StartedChildWaitsSignalsAndOwnsItsGroup) {
    ProcessSpec s;
    s.program = "sleep";
    s.args = {"30"};
    s.kill_with_parent = true;
    auto child = fdn::start_process(s);
    ASSERT_TRUE(child) << child.error().text;
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_NE(child->process_group(), ::getpgrp());
    EXPECT_FALSE(*child->poll());
    EXPECT_FALSE(*child->wait_for(50ms));
    ASSERT_TRUE(child->signal_group(SIGTERM));
    auto code = child->wait_for(5s);
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 128 + SIGTERM);
    // Ended but not yet let go: the group id stays ours, so signalling is still allowed and harmless.
    EXPECT_TRUE(child->signal_group(SIGKILL));

    ProcessSpec quick;
    quick.program = "sh";
    quick.args = {"-c", "exit 7"};
    auto q = fdn::start_process(quick);
    ASSERT_TRUE(q);
    EXPECT_EQ(*q->wait(), 7);
    EXPECT_EQ(*q->poll(), 7);
}

TEST(Process, DroppingARunningChildEndsItsGroup) {
    int pid = 0;
    {
        ProcessSpec s;
        s.program = "sleep";
        s.args = {"30"};
        auto child = fdn::start_process(s);
        ASSERT_TRUE(child);
        pid = child->pid();
        EXPECT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
}

TEST(Process, ChildDiesWithTheThreadThatStartedIt) {
    // A forked helper starts the child with kill_with_parent and then ends; the child must follow.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t helper = ::fork();
    if (helper == 0) {
        ProcessSpec s;
        s.program = "sleep";
        s.args = {"30"};
        s.kill_with_parent = true;
        auto child = fdn::start_process(s);
        int pid = child ? child->pid() : -1;
        (void)!::write(fds[1], &pid, sizeof pid);
        ::_exit(0);  // no destructors: the child is not ended by us
    }
    int pid = 0;
    ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::waitpid(helper, nullptr, 0);
    ASSERT_GT(pid, 1);
    EXPECT_TRUE(fdn::test::eventually([&] { return !alive(pid); }));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Process, DescendantsAreFoundThroughProc) {
    ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", "sleep 30 & sleep 31 & wait"};
    auto child = fdn::start_process(s);
    ASSERT_TRUE(child);
    std::vector<int> found;
    fdn::test::eventually([&] {
        found = fdn::descendant_pids(child->pid());
        return found.size() >= 2;
    });
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(*child->kill_tree(), 128 + SIGKILL);
    for (int p : found) {
        EXPECT_TRUE(fdn::test::eventually([&] { return !alive(p); }));
    }
}

// A zombie, ended but not yet collected, no longer counts as alive.
TEST(Process, AliveUntilEndedEvenBeforeItIsCollected) {
    EXPECT_FALSE(fdn::process_alive(0));
    EXPECT_FALSE(fdn::process_alive(-1));
    EXPECT_TRUE(fdn::process_alive(::getpid()));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[1]);
        char c;
        (void)!::read(fds[0], &c, 1);
        ::_exit(0);
    }
    EXPECT_TRUE(fdn::process_alive(child));
    ::close(fds[1]);
    ::close(fds[0]);
    // The child ends once the pipe is closed; until waitpid it stays a zombie.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(fdn::process_alive(child));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(fdn::process_alive(child));
}

// A child whose program cannot be executed ends at once, without running this program's exit
// handlers or writing out its output buffers a second time, and is collected before the start
// failure returns: nothing of it is left for the caller.
TEST_F(TempDir, AChildThatCannotExecuteEndsWith127) {
    const std::string script = dir_ + "/script";
    ASSERT_TRUE(fdn::replace_file(script, "#!/nonexistent/interpreter\n"));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    ProcessSpec s;
    s.program = script;
    s.stdout_to = fdn::Output::append_to(dir_ + "/out.txt");
    std::printf("buffered in the parent");  // would be written to out.txt by an exit() in the child
    ASSERT_FALSE(fdn::start_process(s));
    std::fflush(stdout);
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(fdn::read_file(dir_ + "/out.txt").value_or("?"), "");
}

// A released child runs on untouched, and once it ends the reaper collects it: no zombie stays.
TEST_F(TempDir, ReleasedChildRunsOnAndIsReapedWhenItEnds) {
    ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", "sleep 0.3; echo done > \"$0\"", dir_ + "/done.txt"};
    auto child = fdn::start_process(s);
    ASSERT_TRUE(child) << child.error().text;
    const int pid = child->pid();
    fdn::release_to_reaper(std::move(*child));
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(fdn::test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
    EXPECT_EQ(*fdn::read_file(dir_ + "/done.txt"), "done\n");
}

// A child handed over while no descriptor is free, perhaps the first one ever, is still collected
// once descriptors are back, and what was held for it is let go of then.
TEST(Process, AChildReleasedWhileShortOfDescriptorsIsStillCollected) {
#if defined(__SANITIZE_ADDRESS__)
    // The reaper's thread starts while no descriptor is free, and the sanitizer's first check of its
    // type needs a pipe.
    GTEST_SKIP() << "the sanitizers need descriptors of their own in a process left none";
#endif
    ProcessSpec s;
    s.program = "true";
    auto child = fdn::start_process(s);
    ASSERT_TRUE(child) << child.error().text;
    const int pid = child->pid();
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<void> watched = held;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::vector<int> filled = hold_every_descriptor();
    fdn::release_to_reaper(std::move(*child), std::move(held));
    for (int fd : filled) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_TRUE(fdn::test::eventually([&] { return watched.expired(); }));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// A bare program name is looked up in the absolute entries of PATH only: an empty or relative entry
// would find a program planted in the working folder.
TEST_F(TempDir, OnlyAbsolutePathEntriesAreSearched) {
    for (const char* where : {"lw-planted", "bin/lw-planted"}) {
        const std::string file = dir_ + "/" + where;
        std::filesystem::create_directories(std::filesystem::path(file).parent_path());
        ASSERT_TRUE(fdn::replace_file(file, "#!/bin/sh\necho planted\n"));
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    }
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    struct Case {
        std::string path;
        bool found;
    };
    const Case cases[] = {
        {"", false}, {":/usr/bin", false}, {"/usr/bin::/bin", false}, {".", false},
        {"bin", false}, {"./bin:/usr/bin", false}, {"/usr/bin:" + dir_ + "/bin", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        ProcessSpec s;
        s.program = "lw-planted";
        s.set_env = {{"PATH", c.path}};
        s.stdout_to = Output::capture();
        auto r = fdn::run_process(s);
        if (!c.found) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "cannot start lw-planted: not found in PATH");
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(r->out, "planted\n");
    }
    std::filesystem::current_path(before);
}

TEST(Process, StandardInputFromAPipe) {
    ProcessSpec s = sh("cat; echo end >&2");
    s.stdin_from = fdn::Input::pipe;
    auto child = fdn::start_process(s);
    ASSERT_TRUE(child) << child.error().text;
    ASSERT_TRUE(child->write_input("secret\n"));
    ASSERT_TRUE(child->write_input("more"));
    auto got = child->collect_output();  // closes the input: cat sees its end
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->exit_code, 0);
    EXPECT_EQ(got->out, "secret\nmore");
    EXPECT_EQ(got->err, "end\n");

    // A child that never reads: what the pipe cannot take at once is refused, not waited for.
    ProcessSpec idle = sh("sleep 30");
    idle.stdin_from = fdn::Input::pipe;
    auto sleeper = fdn::start_process(idle);
    ASSERT_TRUE(sleeper);
    auto full = sleeper->write_input(std::string(4 * 1024 * 1024, 'x'));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text, "the standard input of sh is full");
    EXPECT_EQ(*sleeper->kill_tree(), 128 + SIGKILL);

    // A child that is gone: the write fails, and this process is not ended by SIGPIPE.
    ProcessSpec gone = sh("exit 0");
    gone.stdin_from = fdn::Input::pipe;
    auto ended = fdn::start_process(gone);
    ASSERT_TRUE(ended);
    ASSERT_EQ(*ended->wait(), 0);
    auto late = ended->write_input("secret\n");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text, "Broken pipe");
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);

    // Without a pipe there is nothing to write to.
    auto no_pipe = fdn::start_process(sh("exit 0"));
    ASSERT_TRUE(no_pipe);
    EXPECT_EQ(no_pipe->write_input("x").error().text, "the standard input of sh is not open to us");
}

TEST(Process, TheCollectorGivesTheExitCodeAndBothOutputs) {
    struct Case {
        const char* script;
        int code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"exit 0", 0, "", ""},
        {"kill -KILL $$", 128 + SIGKILL, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto child = fdn::start_process(sh(c.script));
        ASSERT_TRUE(child) << child.error().text;
        auto collecting = fdn::start_output_collector(std::move(*child));
        ASSERT_TRUE(collecting) << collecting.error().text;
        auto got = collecting->get();
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got->exit_code, c.code);
        EXPECT_EQ(got->out, c.out);
        EXPECT_EQ(got->err, c.err);
    }
}

// A process left behind on the child's pipes keeps the collection open after the child has ended;
// whoever waits may give up, and the collector finishes once the pipes close.
TEST_F(TempDir, TheCollectorWaitsForEveryHolderOfThePipes) {
    const std::string pid_file = dir_ + "/holder";
    auto child = fdn::start_process(sh("echo before; sleep 30 & echo $! > " + pid_file + "; exit 4"));
    ASSERT_TRUE(child) << child.error().text;
    const int pid = child->pid();
    auto collecting = fdn::start_output_collector(std::move(*child));
    ASSERT_TRUE(collecting);
    EXPECT_EQ(collecting->wait_for(500ms), std::future_status::timeout);
    int holder = 0;
    fdn::test::eventually([&] {
        holder = std::atoi(fdn::read_file(pid_file).value_or("0").c_str());
        return holder > 1;
    });
    ASSERT_GT(holder, 1);
    EXPECT_TRUE(alive(holder));
    EXPECT_FALSE(alive(pid));  // the child itself has ended; only the holder keeps the pipes
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(collecting->wait_for(30s), std::future_status::ready);
    auto got = collecting->get();
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->exit_code, 4);
    EXPECT_EQ(got->out, "before\n");
}

// A child starts with nothing blocked and SIGPIPE at its default, whatever its starting thread had.
TEST(Process, ChildStartsWithDefaultSignals) {
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    ProcessSpec s;
    s.program = "grep";
    s.args = {"-E", "^(SigBlk|SigIgn)", "/proc/self/status"};
    s.stdout_to = Output::capture();
    auto r = fdn::run_process(s);
    std::signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_TRUE(r) << r.error().text;
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << r->out;
    EXPECT_EQ(blocked, 0u);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

}  // namespace
