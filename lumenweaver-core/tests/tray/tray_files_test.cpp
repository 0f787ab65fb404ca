#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>

#include "support/eventually.hpp"
#include "tray/tray_files.hpp"

namespace lwcore {
namespace {

TEST(TrayFiles, LivenessComparesTheExecutableName) {
    const auto self = static_cast<std::uint32_t>(getpid());
    EXPECT_TRUE(is_core_process_alive(self));
    EXPECT_TRUE(is_core_process_alive(self, own_image_name() + ".EXE"));
    EXPECT_FALSE(is_core_process_alive(self, "lumenweaver-core-other"));
    pid_t child = fork();
    if (child == 0) {
        execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child runs the sleep program once its exec is through: a live process with another image name.
    fdn::test::eventually([&] { return is_core_process_alive(child, "sleep"); });
    EXPECT_TRUE(is_core_process_alive(child, "sleep"));
    EXPECT_FALSE(is_core_process_alive(child));
    kill(child, SIGKILL);
    // A zombie is not alive: wait until the child has ended without reaping it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    EXPECT_FALSE(is_core_process_alive(child, "sleep"));
    int st;
    waitpid(child, &st, 0);
    EXPECT_FALSE(is_core_process_alive(child, "sleep"));
    EXPECT_FALSE(is_core_process_alive(0));
}

TEST(TrayFiles, TrayAgentFolderFollowsTheHome) {
    using V = platform::Environment::Variables;
    struct Case { V vars; const char* dir; };
    const Case cases[] = {
        {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.rovoze"},
        {{{"HOME", ""}, {"USERPROFILE", "/u"}}, "/u/.rovoze"},
        {{{"USERPROFILE", ""}}, "./.rovoze"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_agent_dir(platform::Environment::of(c.vars)), c.dir);
}

}  // namespace
}  // namespace lwcore
