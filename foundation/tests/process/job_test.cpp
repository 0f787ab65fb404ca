// Jobs through real processes: trees that leave their group, their session or their parent end with
// the job, with an owner killed by SIGKILL, and with the next start after an owner died unwatched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/prctl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/job.hpp"
#include "foundation/process.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A tree that tries every way out: one in the group, one in a session of its own, one whose parent
// ended (a double fork); each writes its pid to `pids` once it runs.
std::string escaping_tree(const fs::path& pids) {
    const std::string f = pids.native();
    return "setsid sh -c 'echo $$ >> " + f + "; exec sleep 300' & "
           "sh -c 'sh -c \"echo \\$\\$ >> " + f + "; exec sleep 301\" &' ; "
           "sleep 302 & echo $! >> " + f + "; "
           "echo $$ >> " + f + "; wait";
}

std::vector<int> read_pids(const fs::path& file, std::size_t want) {
    std::vector<int> pids;
    fdn::test::eventually([&] {
        pids.clear();
        std::ifstream in(file);
        for (int p; in >> p;) pids.push_back(p);
        return pids.size() >= want;
    });
    return pids;
}

bool all_end(const std::vector<int>& pids) {
    return fdn::test::eventually([&] {
        return std::none_of(pids.begin(), pids.end(), [](int p) { return fdn::process_alive(p); });
    });
}

// Started with LW_JOB_TEST_AMID_EXEC=<fifo>, this program plays a process amid an exec instead of
// running its tests: it shows no environment and no command line, as the kernel shows such a process
// until the new program's arguments are laid out, writes "<fifo>.hidden" (with "no" where the kernel
// lets it change neither), and once a byte comes through the FIFO shows them again and waits to be
// killed.
[[maybe_unused]] const bool kPlaysAmidAnExec = [] {
    const char* fifo = std::getenv("LW_JOB_TEST_AMID_EXEC");
    if (fifo == nullptr) return false;
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // The fields after the name, from the state (the third) on.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<unsigned long long> field(3);
    for (std::string word; fields >> word;) field.push_back(std::strtoull(word.c_str(), nullptr, 10));
    prctl_mm_map map{};
    if (field.size() > 51) {
        map.start_code = field[26];
        map.end_code = field[27];
        map.start_stack = field[28];
        map.start_data = field[45];
        map.end_data = field[46];
        map.start_brk = field[47];
        map.brk = reinterpret_cast<std::uintptr_t>(::sbrk(0));
        map.arg_start = field[48];
        map.arg_end = field[49];
        map.env_start = field[50];
        map.env_end = field[51];
        map.exe_fd = static_cast<__u32>(-1);
    }
    prctl_mm_map hidden = map;
    hidden.arg_end = hidden.arg_start;
    hidden.env_end = hidden.env_start;
    const bool hid = field.size() > 51 && ::prctl(PR_SET_MM, PR_SET_MM_MAP, &hidden, sizeof hidden, 0) == 0;
    std::ofstream(std::string(fifo) + ".hidden") << (hid ? "yes" : "no");
    if (!hid) ::_exit(0);
    const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    char byte;
    while (fd >= 0 && ::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    (void)::prctl(PR_SET_MM, PR_SET_MM_MAP, &map, sizeof map, 0);
    for (;;) ::pause();
}();

struct Form {
    const char* label;
    fdn::JobForm form;
};
const Form kForms[] = {{"cgroup", fdn::JobForm::cgroup}, {"marks", fdn::JobForm::marks}};

class Jobs : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override { name_ = "fdn-job-test-" + std::to_string(::getpid()); }

    fdn::JobHostOptions options(bool watchdog = true) const {
        return {.owner_name = name_, .records_dir = (dir_ / "records").native(),
                .use_cgroup = GetParam().form == fdn::JobForm::cgroup, .watchdog = watchdog};
    }
    // Skips the cgroup form where no delegated cgroup can be made.
    bool form_available(const fdn::JobHost& host) {
        return host.form() == GetParam().form;
    }

    // A forked owner opens a host, starts the escaping tree in a job with `record` and waits to be
    // killed; returns its pid and the tree's pids.
    std::pair<pid_t, std::vector<int>> forked_owner(bool watchdog, const std::string& record) {
        const fs::path pids = dir_ / "pids";
        pid_t owner = ::fork();
        if (owner == 0) {
            auto host = fdn::JobHost::open(options(watchdog));
            if (!host) ::_exit(3);
            fdn::ProcessSpec s;
            s.program = "sh";
            s.args = {"-c", escaping_tree(pids)};
            s.job_host = *host;
            s.job_record = record;
            auto child = fdn::start_process(s);
            if (!child) ::_exit(4);
            for (;;) ::pause();
        }
        return {owner, read_pids(pids, 4)};
    }

    fdn::test::TempDir tmp_{"lw-job-test"};
    fs::path dir_ = tmp_.path();
    std::string name_;
};

TEST_P(Jobs, KillTreeEndsEveryProcessThatLeftTheGroupOrTheParent) {
    auto host = fdn::JobHost::open(options());
    ASSERT_TRUE(host) << host.error().text;
    if (!form_available(**host)) GTEST_SKIP() << "no delegated cgroup here";
    fdn::ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", escaping_tree(dir_ / "pids")};
    s.job_host = *host;
    auto child = fdn::start_process(s);
    ASSERT_TRUE(child) << child.error().text;
    auto pids = read_pids(dir_ / "pids", 4);
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_EQ(*child->kill_tree(), 128 + SIGKILL);
    EXPECT_TRUE(all_end(pids));
}

TEST_P(Jobs, AnOwnerKilledBySigkillTakesItsJobsAlong) {
    {
        auto probe = fdn::JobHost::open(options(false));
        ASSERT_TRUE(probe);
        if (!form_available(**probe)) GTEST_SKIP() << "no delegated cgroup here";
    }
    auto [owner, pids] = forked_owner(true, "");
    ASSERT_EQ(pids.size(), 4u);
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ::waitpid(owner, nullptr, 0);
    EXPECT_TRUE(all_end(pids));
}

TEST_P(Jobs, TheNextStartEndsWhatAnUnwatchedDeadOwnerLeftAndHandsBackItsRecord) {
    {
        auto probe = fdn::JobHost::open(options(false));
        ASSERT_TRUE(probe);
        if (!form_available(**probe)) GTEST_SKIP() << "no delegated cgroup here";
    }
    auto [owner, pids] = forked_owner(false, "{\"runDir\":\"/x\"}");
    ASSERT_EQ(pids.size(), 4u);
    ASSERT_EQ(::kill(owner, SIGKILL), 0);
    ::waitpid(owner, nullptr, 0);
    // A while for an end that must not come: nothing shows that it will not.
    std::this_thread::sleep_for(200ms);
    // Without a watchdog, the tree outlives its owner (the leader only by its parent-death signal,
    // which was not asked for here) ...
    int alive = 0;
    for (int p : pids) alive += fdn::process_alive(p) ? 1 : 0;
    EXPECT_EQ(alive, 4);
    // ... until the next owner of the name opens.
    auto next = fdn::JobHost::open(options());
    ASSERT_TRUE(next) << next.error().text;
    EXPECT_TRUE(all_end(pids));
    ASSERT_EQ((*next)->left_records().size(), 1u);
    EXPECT_EQ((*next)->left_records()[0], "{\"runDir\":\"/x\"}");
    // The record went with the job.
    auto again = fdn::JobHost::open(options());
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->left_records().empty());
}

// A child that ended by itself leaves what it started running when its job outlives it (a service
// it started), until the host ends; otherwise its job ends with it.
TEST_P(Jobs, AJobThatOutlivesItsChildEndsWithItsHost) {
    for (bool outlives : {false, true}) {
        SCOPED_TRACE(outlives ? "outlives" : "ends with the child");
        const fs::path pids = dir_ / (outlives ? "kept" : "closed");
        auto host = fdn::JobHost::open(options(false));
        ASSERT_TRUE(host) << host.error().text;
        if (!form_available(**host)) GTEST_SKIP() << "no delegated cgroup here";
        fdn::ProcessSpec s;
        s.program = "sh";
        s.args = {"-c", "setsid sleep 300 & echo $! >> " + pids.native()};
        s.job_host = *host;
        s.job_outlives_child = outlives;
        {
            auto child = fdn::start_process(s);
            ASSERT_TRUE(child) << child.error().text;
            EXPECT_EQ(*child->wait(), 0);
        }
        auto started = read_pids(pids, 1);
        ASSERT_EQ(started.size(), 1u);
        if (!outlives) {
            EXPECT_TRUE(all_end(started));
            continue;
        }
        // A while for an end that must not come: nothing shows that it will not.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(fdn::process_alive(started[0]));
        EXPECT_EQ((*host)->kept_jobs(), 1u);
        // Keeping more lets go of those with nothing left running.
        s.args = {"-c", "exit 0"};
        for (int i = 0; i < 5; ++i) {
            auto quick = fdn::start_process(s);
            ASSERT_TRUE(quick) << quick.error().text;
            EXPECT_EQ(*quick->wait(), 0);
        }
        EXPECT_EQ((*host)->kept_jobs(), 2u);
        EXPECT_TRUE(fdn::process_alive(started[0]));
        s.job_host.reset();
        host->reset();
        EXPECT_TRUE(all_end(started));
    }
}

// A process that left the job's group and its parent shows no mark while it is amid an exec: a job
// that ends then still ends it, looking again until the exec is through.
TEST_P(Jobs, AJobEndsWhatIsAmidAnExecAsItEnds) {
    auto host = fdn::JobHost::open(options(false));
    ASSERT_TRUE(host) << host.error().text;
    if (!form_available(**host)) GTEST_SKIP() << "no delegated cgroup here";
    const fs::path fifo = dir_ / "show";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fdn::ProcessSpec s;
    s.program = "sh";
    s.args = {"-c", "setsid \"$0\" & echo $! >> " + (dir_ / "pids").native(), "/proc/" + std::to_string(::getpid()) + "/exe"};
    s.set_env = {{"LW_JOB_TEST_AMID_EXEC", fifo.native()}};
    s.job_host = *host;
    s.job_outlives_child = true;
    {
        auto child = fdn::start_process(s);
        ASSERT_TRUE(child) << child.error().text;
        EXPECT_EQ(*child->wait(), 0);
    }
    const auto started = read_pids(dir_ / "pids", 1);
    ASSERT_EQ(started.size(), 1u);
    std::string hidden;
    ASSERT_TRUE(fdn::test::eventually([&] {
        std::ifstream in(fifo.native() + ".hidden");
        return std::getline(in, hidden) && !hidden.empty();
    }));
    if (hidden != "yes") {
        ::kill(started[0], SIGKILL);
        GTEST_SKIP() << "this kernel lets no process show its environment and arguments otherwise";
    }
    // The exec gets through once the job has begun to end (a while after the end began, as nothing
    // shows that it has), unless the job ended it before.
    std::thread exec_through([&] {
        std::this_thread::sleep_for(100ms);
        fdn::test::eventually([&] {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) return !fdn::process_alive(started[0]);
            (void)!::write(fd, "x", 1);
            ::close(fd);
            return true;
        });
    });
    s.job_host.reset();
    host->reset();
    exec_through.join();
    const bool ended = all_end(started);
    EXPECT_TRUE(ended);
    if (!ended) ::kill(started[0], SIGKILL);
}

TEST(JobHost, RefusesAnOwnerNameThatIsNotAPlainWord) {
    for (const char* name : {"", "a:b", "a/b", "a.b"}) {
        fdn::JobHostOptions o;
        o.owner_name = name;
        EXPECT_FALSE(fdn::JobHost::open(o)) << name;
    }
}

// The watchdog is forked without exec, with a copy of every descriptor its owner has: a lock the
// owner holds is held by the watchdog too until it closes them. However late the watchdog gets the
// processor, a host that has opened has a watchdog that holds none of them, so the owner's lock is
// free the moment the owner lets it go (or dies).
TEST(JobHost, OnceOpenTheWatchdogHoldsNoneOfTheOwnersDescriptors) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "no test seams in this build";
    fdn::test::TempDir tmp("lw-job-test");
    const std::string lock_path = (tmp.path() / "owner.lock").native();
    auto held = fdn::try_lock_exclusive(lock_path);
    ASSERT_TRUE(held);
    ::setenv("LW_FORKED_CHILD_DELAY_MS", "500", 1);
    auto host = fdn::JobHost::open({.owner_name = "fdn-job-test-" + std::to_string(::getpid()), .watchdog = true});
    ::unsetenv("LW_FORKED_CHILD_DELAY_MS");
    ASSERT_TRUE(host) << host.error().text;
    held->release();
    EXPECT_TRUE(fdn::try_lock_exclusive(lock_path)) << "the watchdog still holds the owner's lock";
}

INSTANTIATE_TEST_SUITE_P(Forms, Jobs, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
