// A shell killed by SIGKILL and reaped, started again at once: the child that the shell forks
// without exec as it starts (the watchdog of the jobs of the services it starts) holds a copy of the
// instance lock until it closes its descriptors, and however late that child gets the processor the
// shell goes on only once it has, so the next start takes the lock instead of finding a shell there.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "foundation/crash_point.hpp"
#include "foundation/process.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/loopback.hpp"
#include "supervisor/pack_feed_fixture.hpp"
#include "supervisor/pack_stage.hpp"

namespace lwcore::test {
namespace {

TEST(KilledShell, AStartRightAfterAKilledShellServes) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "no test seams in this build";
    ShellSandbox box;
    const fdn::test::ReservedPort reserved;
    const unsigned short port = reserved.port();
    const PackagedBase base(box, port);
    // Longer than a start waits for a lock held by a shell that is just ending, beside the time a
    // service takes to start.
    std::map<std::string, std::string> slow_child = base.env;
    slow_child["LW_FORKED_CHILD_DELAY_MS"] = "8000";
    const std::string& started = base.started;
    // Killed once it has started a service, as the system would kill it: the rest of its group stays.
    HeadlessShell first(box, slow_child, base.exe);
    ASSERT_TRUE(first.started()) << first.out() << first.err();
    fdn::test::eventually([&] { return first.err().find(started) != std::string::npos; }, std::chrono::seconds(60));
    ASSERT_NE(first.err().find(started), std::string::npos) << first.err();
    ASSERT_EQ(::kill(first.process().pid(), SIGKILL), 0);
    auto code = first.process().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 128 + SIGKILL);
    // The next start's control line and output of its own.
    for (const char* name : {"control", "out.txt", "err.txt"}) fs::remove(box.root() / name);
    HeadlessShell next(box, base.env, base.exe);
    ASSERT_TRUE(next.started()) << next.out() << next.err();
    EXPECT_EQ(next.err().find("did not accept activation"), std::string::npos) << next.err();
}

}  // namespace
}  // namespace lwcore::test
