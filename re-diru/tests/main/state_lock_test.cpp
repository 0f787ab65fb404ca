// One re-diru to a state root: a second start, however it is told to listen, stops before it reads,
// repairs or empties anything the first one keeps there, and names the state root and its holder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "support/built_program.hpp"
#include "support/service_process.hpp"

using rediru::testing::EnvChanges;
using rediru::testing::ServiceProcess;
using fdn::test::TempDir;
namespace fs = std::filesystem;

namespace {

// What a start cleans up when nobody serves: an install's staged upload, a replaced bundle's copy
// still being written and a spooled request body (the ones whose names a start knows).
struct InFlight {
    std::vector<std::string> files;
    explicit InFlight(const TempDir& tmp)
        : files{tmp.write("home/Documents/LWAgentApps/_incoming/slowapp-20261216T211500123Z.zuzod", "PK staged"),
                tmp.write("home/Documents/LWAgentApps/_incoming/.app-replaced-20261216T211500123Z.zuzod.part", "PK part"),
                tmp.write("state/state/request-bodies/spooled", "a body")} {}
};

constexpr uid_t kNobody = 65534;

// Whether the user nobody may run `program` (every folder above it open to others).
bool runs_as_nobody(const std::string& program) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && ::access(program.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(StateRootLock, ASecondStartOnTheSameStateRootStopsHavingChangedNothing) {
    struct Case {
        const char* name;
        bool same_port;  // the very same environment, or only another port
    } cases[] = {{"the same port", true}, {"another port", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        auto first = ServiceProcess::start(tmp);
        ASSERT_TRUE(first.wait_for_banner()) << first.stderr_text();
        const InFlight in_flight(tmp);

        EnvChanges env;
        if (c.same_port) env["LW_BASE_PORT"] = std::to_string(first.port());
        auto second = ServiceProcess::start(tmp, env);
        EXPECT_EQ(second.wait_exit(), 101);
        EXPECT_EQ(second.stderr_text(), "re-diru: fatal: state: the state root " + first.state_root() +
                                            " is in use by another re-diru (process " + std::to_string(first.pid()) +
                                            "); this start changed nothing\n");
        EXPECT_EQ(second.stdout_text(), "");
        for (const auto& file : in_flight.files) EXPECT_TRUE(fs::exists(file)) << file;

        EXPECT_EQ(first.get("/api/health").status, 200);
        EXPECT_EQ(first.stop(), 0);
        // Once the holder has ended, the next start is the state root's one re-diru and cleans up.
        auto next = ServiceProcess::start(tmp, env);
        ASSERT_TRUE(next.wait_for_banner()) << next.stderr_text();
        for (const auto& file : in_flight.files) EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_EQ(next.stop(), 0);
    }
}

// The lock file is only ever a plain file of the state folder with no other name: a link in its place,
// or a second name of a file elsewhere, is not written through, whatever it names, and the start stops
// naming it.
TEST(StateRootLock, ALinkInTheLockFilesPlaceStopsTheStart) {
    struct Case {
        const char* name;
        bool hard;
        const char* reason;
    } cases[] = {{"a symbolic link", false, "Too many levels of symbolic links"},
                 {"a second name", true, "the file has further names"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string elsewhere = tmp.write("elsewhere.txt", "the user's own text");
        fs::create_directories(tmp / "state/state");
        if (c.hard)
            fs::create_hard_link(elsewhere, tmp / "state/state/re-diru.lock");
        else
            fs::create_symlink(elsewhere, tmp / "state/state/re-diru.lock");
        auto svc = ServiceProcess::start(tmp);
        EXPECT_EQ(svc.wait_exit(), 101);
        EXPECT_EQ(svc.stderr_text(), "re-diru: fatal: state: cannot lock the state root " + svc.state_root() + ": " +
                                         svc.state_root() + "/state/re-diru.lock: " + c.reason + "\n");
        EXPECT_EQ(fdn::read_file(elsewhere).value(), "the user's own text");
    }
}

// A state root that its user may read but not write (its modes made so after a first start) serves as
// before, and its lock still keeps a second start out: the lock holds on the file opened for reading;
// only the holder's id cannot be written, and the second start names none rather than the id left
// there, whether that names an ended process or, by now, some other live one.
TEST(StateRootLock, AStateRootItsUserMayOnlyReadServes) {
    struct Case {
        const char* name;
        bool live_id;
    } cases[] = {{"the id of the start before", false}, {"the id of a live process", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        {
            auto first = ServiceProcess::start(tmp);
            ASSERT_TRUE(first.wait_for_banner()) << first.stderr_text();
            EXPECT_EQ(first.stop(), 0);
        }
        if (c.live_id) tmp.write("state/state/re-diru.lock", std::to_string(::getpid()) + "\n");
        // Modes do not bind the superuser: the user is then played by "nobody", owning the test's folders.
        std::vector<std::string> as_user;
        if (::geteuid() == 0) {
            if (!runs_as_nobody(rediru::testing::rediru_program()))
                GTEST_SKIP() << "the built program is out of reach of the user nobody";
            for (const auto& e : fs::recursive_directory_iterator(tmp.path()))
                ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
            ASSERT_EQ(::lchown(tmp.path().c_str(), kNobody, kNobody), 0);
            as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        const auto writes = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
        for (const auto& e : fs::recursive_directory_iterator(tmp / "state"))
            if (!e.is_symlink()) fs::permissions(e.path(), writes, fs::perm_options::remove);
        fs::permissions(tmp / "state", writes, fs::perm_options::remove);

        auto svc = ServiceProcess::start(tmp, {}, as_user);
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        EXPECT_EQ(svc.get("/api/health").status, 200);
        EXPECT_EQ(svc.get("/api/workspace/mounts").status, 200);
        auto second = ServiceProcess::start(tmp, {}, as_user);
        EXPECT_EQ(second.wait_exit(), 101);
        EXPECT_EQ(second.stderr_text(), "re-diru: fatal: state: the state root " + svc.state_root() +
                                            " is in use by another re-diru; this start changed nothing\n");
        EXPECT_EQ(svc.stop(), 0);
    }
}

// A start right after the one before was killed by SIGKILL, and reaped, is never refused: the child
// that re-diru forks without exec (its job watchdog) holds a copy of the state root's lock until it
// closes its descriptors, and however late that child gets the processor, re-diru serves only once
// it has. Each round's child here is slow to run, as on a busy machine.
TEST(StateRootLock, AStartRightAfterAKilledOneServes) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "no test seams in this build";
    TempDir tmp;
    const EnvChanges slow_child{{"LW_FORKED_CHILD_DELAY_MS", "300"}};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto svc = ServiceProcess::start(tmp, slow_child);
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        svc.send_signal(SIGKILL);
        ASSERT_EQ(svc.wait_exit(), 128 + SIGKILL);
        auto next = ServiceProcess::start(tmp, slow_child);
        ASSERT_TRUE(next.wait_for_banner()) << next.stderr_text();
        EXPECT_EQ(next.get("/api/health").status, 200);
        EXPECT_EQ(next.stop(), 0);
    }
}
