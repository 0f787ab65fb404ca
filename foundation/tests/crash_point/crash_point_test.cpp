// Failure points: a program started with LW_CRASH_AT dies at the chosen passing as SIGKILL leaves it,
// and LW_CRASH_TRACE lists every passing in order. The program here is this test binary itself,
// started again to run only the Walker test below.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/process.hpp"

namespace {

// Passes "a", then "b" three times, then "c"; writes a file after the second "b" (with no point of
// its own on the way) so the test can see how far a killed run got, and says "done" on its output
// when it gets through.
TEST(CrashPointWalker, PassesItsPoints) {
    const char* mark = std::getenv("CRASH_POINT_WALKER_MARK");
    if (mark == nullptr) {
        GTEST_SKIP() << "started by CrashPoint tests only";
    }
    fdn::crash_point("walker.a");
    for (int i = 1; i <= 3; ++i) {
        fdn::crash_point("walker.b");
        if (i == 2) std::ofstream(mark) << "after second b";
    }
    fdn::crash_point("walker.c");
    std::printf("done\n");
}

struct Walk {
    fdn::RunResult run;
    std::vector<std::string> trace;
    bool marked = false;
};

Walk walk(const std::string& crash_at) {
    const std::string dir = testing::TempDir() + "crash_point_" + std::to_string(::getpid()) + "_" +
                            std::to_string(std::rand());
    EXPECT_TRUE(fdn::create_folders(dir));
    fdn::ProcessSpec spec;
    spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
    spec.args = {"--gtest_filter=CrashPointWalker.PassesItsPoints"};
    spec.unset_env = {"LW_CRASH_AT", "LW_CRASH_TRACE"};
    spec.set_env = {{"CRASH_POINT_WALKER_MARK", dir + "/mark"}, {"LW_CRASH_TRACE", dir + "/trace"}};
    if (!crash_at.empty()) spec.set_env.emplace_back("LW_CRASH_AT", crash_at);
    spec.stdout_to = fdn::Output::capture();
    spec.stderr_to = fdn::Output::capture();
    Walk w;
    auto run = fdn::run_process(spec);
    EXPECT_TRUE(run) << run.error().text;
    if (run) w.run = *run;
    if (auto trace = fdn::read_file(dir + "/trace")) {
        std::istringstream lines(*trace);
        for (std::string line; std::getline(lines, line);) w.trace.push_back(line);
    }
    w.marked = fdn::exists_followed(dir + "/mark");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return w;
}

TEST(CrashPoint, KillsAtTheChosenPassingAndTracesEveryPassing) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    const std::vector<std::string> all = {"walker.a", "walker.b", "walker.b", "walker.b", "walker.c"};
    struct Case {
        std::string crash_at;
        std::size_t traced;  // passings written before the end
        bool killed;
        bool marked;
    };
    const Case cases[] = {
        {"", 5, false, true},
        {"walker.a", 1, true, false},
        {"walker.b", 2, true, false},
        {"walker.b:1", 2, true, false},
        {"walker.b:2", 3, true, false},  // the point comes before the write of its own round
        {"walker.b:3", 4, true, true},
        {"walker.c", 5, true, true},
        {"walker.b:4", 5, false, true},  // never reached that often
        {"walker.z", 5, false, true},
        {"walker.b:0", 5, false, true},  // no such passing: the whole text names no point
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.crash_at);
        const Walk w = walk(c.crash_at);
        EXPECT_EQ(w.trace, std::vector<std::string>(all.begin(), all.begin() + c.traced));
        EXPECT_EQ(w.marked, c.marked);
        if (c.killed) {
            EXPECT_EQ(w.run.exit_code, 128 + SIGKILL);
            EXPECT_EQ(w.run.out.find("done"), std::string::npos);
        } else {
            EXPECT_EQ(w.run.exit_code, 0) << w.run.out << w.run.err;
            EXPECT_NE(w.run.out.find("done"), std::string::npos);
        }
    }
}

}  // namespace
