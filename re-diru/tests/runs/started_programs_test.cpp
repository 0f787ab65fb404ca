// The programs re-diru starts (runs' runners, registry services) under the open-file limit it was
// started with: they hold descriptors only within a share of their own, so the service answers and
// writes its state whatever they hold, and each gets the limit the service found, not the raised one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/fs.hpp"
#include "runs_fixture.hpp"
#include "support/eventually.hpp"
#include "support/git_fixture.hpp"

namespace rediru::testing {
namespace {

namespace fs = std::filesystem;

bool have_prlimit() { return std::system("command -v prlimit >/dev/null 2>&1") == 0; }

// A runner in LW_BASE_NODE's place: writes its soft open-file limit to "limit" in its run folder (the
// fifth argument), then sleeps until its run is ended.
fs::path write_sleeping_runner(const fdn::test::TempDir& tmp) {
    const fs::path runner = tmp / "sleeping-runner";
    write_file(runner, "#!/bin/sh\nulimit -Sn > \"$5/limit.tmp\" && mv \"$5/limit.tmp\" \"$5/limit\"\nexec sleep 600\n");
    fs::permissions(runner, fs::perms::owner_all);
    return runner;
}

// A registry whose one service "limit" writes its soft open-file limit to `file`.
void write_registry(const fdn::test::TempDir& tmp, const fs::path& file) {
    write_file(tmp / "home/Documents/LW-Product-Workspace/service-registry.json",
               R"({"schema":"lw-service-registry-export/v1","services":[{"id":"limit","name":"n","layer":"l","kind":"k",)"
               R"("launch":{"cwd":"","cmd":["sh","-c","ulimit -Sn > )" + file.string() + R"(.tmp && mv )" +
                   file.string() + R"(.tmp )" + file.string() + R"("],"env":{}}}]})");
}

// Under 256 descriptors, runs whose runners stay up are started until their share is held: the next
// run, and a registry service start, are refused with 503 and the cause, which says how many runs the
// share holds; the refused run leaves no folder; the service never ends for want of a descriptor,
// health answers and a mount is still written to the state file.
TEST(StartedPrograms, RunsHoldOnlyTheirShareOfDescriptors) {
    if (!have_prlimit()) GTEST_SKIP() << "no prlimit here";
    RunsService service;
    const fs::path runner = write_sleeping_runner(service.tmp);
    write_registry(service.tmp, service.tmp / "service-limit");
    ASSERT_TRUE(service.start({{"LW_BASE_NODE", runner.string()}}, {"prlimit", "--nofile=256:256"}));

    int started = 0;
    HttpReply refused;
    // Far more than the share holds, and than the descriptors hold for runs without a share.
    for (int i = 0; i < 120 && refused.status == 0; ++i) {
        auto r = service.run("app1", "{}");
        if (r.status == 200) ++started;
        else refused = r;
    }
    EXPECT_GT(started, 0);
    EXPECT_EQ(refused.status, 503) << refused.body << refused.error;
    const std::string cause = "the runs and services started hold the file descriptors set aside for them";
    EXPECT_NE(refused.body.find(cause), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("(room for " + std::to_string(started) + " runs or "), std::string::npos)
        << refused.body;
    std::size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(service.runs_dir())) folders += entry.is_directory() ? 1 : 0;
    EXPECT_EQ(folders, static_cast<std::size_t>(started));

    auto service_start = service.svc->post("/api/services/limit/start", "");
    EXPECT_EQ(service_start.status, 503) << service_start.body;
    EXPECT_NE(service_start.body.find(cause), std::string::npos) << service_start.body;

    EXPECT_EQ(service.svc->get("/api/health").status, 200);
    fs::create_directories(service.tmp / "folder");
    EXPECT_FALSE(service.mount(service.tmp / "folder").empty());
    EXPECT_NE(fdn::read_file(service.svc->state_root() + "/state/workspace-mounts.json").value_or("").find("folder"),
              std::string::npos);
    EXPECT_EQ(service.svc->stop(), 0) << service.svc->stderr_text();
}

// Started under a soft limit of 1024 that it raises to its hard 20000, the service hands 1024 on to a
// run's runner and to a registry service.
TEST(StartedPrograms, StartedProgramsGetTheLimitTheServiceFound) {
    if (!have_prlimit()) GTEST_SKIP() << "no prlimit here";
    RunsService service;
    const fs::path runner = write_sleeping_runner(service.tmp);
    const fs::path service_limit = service.tmp / "service-limit";
    write_registry(service.tmp, service_limit);
    ASSERT_TRUE(service.start({{"LW_BASE_NODE", runner.string()}}, {"prlimit", "--nofile=1024:20000"}));

    auto run = service.run("app1", "{}");
    ASSERT_EQ(run.status, 200) << run.body;
    const fs::path runner_limit = service.runs_dir() / fdn::json::parse_value(run.body)->find("runId")->as_string() / "limit";
    ASSERT_EQ(service.svc->post("/api/services/limit/start", "").status, 200);

    EXPECT_TRUE(fdn::test::eventually([&] { return fs::exists(runner_limit) && fs::exists(service_limit); }));
    EXPECT_EQ(fdn::read_file(runner_limit.string()).value_or(""), "1024\n");
    EXPECT_EQ(fdn::read_file(service_limit.string()).value_or(""), "1024\n");
    EXPECT_EQ(service.svc->stop(), 0) << service.svc->stderr_text();
}

}  // namespace
}  // namespace rediru::testing
