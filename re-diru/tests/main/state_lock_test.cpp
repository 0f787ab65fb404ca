// One re-diru to a state root: a second start, however it is told to listen, stops before it reads,
// repairs or empties anything the first one keeps there, and names the state root and its holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/fs.hpp"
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

// The lock file is only ever a plain file of the state folder: a link in its place is not written
// through, whatever it names, and the start stops naming it.
TEST(StateRootLock, ALinkInTheLockFilesPlaceStopsTheStart) {
    TempDir tmp;
    const std::string elsewhere = tmp.write("elsewhere.txt", "the user's own text");
    fs::create_directories(tmp / "state/state");
    fs::create_symlink(elsewhere, tmp / "state/state/re-diru.lock");
    auto svc = ServiceProcess::start(tmp);
    EXPECT_EQ(svc.wait_exit(), 101);
    EXPECT_EQ(svc.stderr_text(), "re-diru: fatal: state: cannot lock the state root " + svc.state_root() + ": " +
                                     svc.state_root() + "/state/re-diru.lock: Too many levels of symbolic links\n");
    EXPECT_EQ(fdn::read_file(elsewhere).value(), "the user's own text");
}
