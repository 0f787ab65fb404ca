// A re-diru killed by SIGKILL: every runner's tree ends with it (processes in the runner's group, in
// sessions of their own and forked twice), and the next start ends each run it left through the
// runner-exit road and gives its lease back at once. Both forms of job: cgroups where one can be made
// below ours, and the marked processes that LW_JOB_FORM=marks keeps to.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "runs_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru::testing;
using namespace std::chrono_literals;

TEST(RunsOwnerKilled, TreesEndWithReDiruAndTheNextStartClosesTheRunsAndTheirLeases) {
    struct Case {
        const char* name;
        std::optional<std::string> form;
    } cases[] = {{"cgroup where possible", std::nullopt}, {"marks", "marks"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunsService service;
        const EnvChanges env{{"LW_JOB_FORM", c.form}};
        ASSERT_TRUE(service.start(env));
        const fs::path folder = service.tmp / "ws";
        fs::create_directories(folder);
        const std::string mount_id = service.mount(folder);

        std::vector<std::pair<pid_t, fs::path>> runs;
        for (const char* grandchild : {"\"daemon\"", "\"detached\"", "true"}) {
            std::string body = R"({"params":{"grandchild":)" + std::string(grandchild) + "}";
            if (runs.empty()) body += R"(,"workspaceMountId":")" + mount_id + R"(","workspaceMode":"exclusive-write")";
            auto r = service.run("app1", body + "}");
            ASSERT_EQ(r.status, 200) << r.body;
            auto reply = *json::parse_value(r.body);
            runs.emplace_back(static_cast<pid_t>(reply.find("runnerPid")->as_u64()),
                              service.runs_dir() / reply.find("runId")->as_string());
        }
        for (const auto& [pid, dir] : runs) ASSERT_TRUE(fdn::test::eventually([&] { return grandchild_of(dir).has_value(); }));
        ASSERT_EQ(service.lease_ids().size(), 1u);

        service.svc->send_signal(SIGKILL);
        EXPECT_EQ(service.svc->wait_exit(), 128 + SIGKILL);
        for (const auto& [pid, dir] : runs) {
            EXPECT_TRUE(fdn::test::eventually([&] { return !process_alive(pid) && !process_alive(*grandchild_of(dir)); }, 60s))
                << dir;
            EXPECT_EQ(read_json(dir / "run.json").find("status")->as_string(), "spawning");
        }

        ASSERT_TRUE(service.start(env));
        EXPECT_TRUE(service.lease_ids().empty());
        for (const auto& [pid, dir] : runs) {
            const auto record = read_json(dir / "run.json");
            EXPECT_EQ(record.find("status")->as_string(), "failed");
            EXPECT_EQ(record.find("error")->as_string(), "runner exited without terminal status (exit code None)");
            const auto lines = event_lines(dir);
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find("\"run.failed\""), std::string::npos) << lines.back();
        }
        // An exclusive writer is served again at once.
        auto r = service.run("app1", R"({"workspaceMountId":")" + mount_id + R"(","workspaceMode":"exclusive-write"})");
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

// The processes that hold `file` open.
std::set<pid_t> holders_of(const fs::path& file) {
    std::set<pid_t> holders;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            std::error_code read_ec;
            if (fs::read_symlink(fd.path(), read_ec) == file) holders.insert(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return holders;
}

// The state root's lock goes with the process that took it: no program it started holds it, so a
// start right after a SIGKILL serves while the killed one's runs may still be ending.
TEST(RunsOwnerKilled, TheNextStartRightAfterAKillServes) {
    RunsService service;
    ASSERT_TRUE(service.start());
    auto r = service.run("app1", R"({"params":{"grandchild":"daemon"}})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = *json::parse_value(r.body);
    const fs::path dir = service.runs_dir() / reply.find("runId")->as_string();
    ASSERT_TRUE(fdn::test::eventually([&] { return grandchild_of(dir).has_value(); }));
    const fs::path lock = fs::path(service.svc->state_root()) / "state/re-diru.lock";
    EXPECT_EQ(holders_of(lock), std::set<pid_t>{service.svc->pid()});

    service.svc->send_signal(SIGKILL);
    EXPECT_EQ(service.svc->wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(service.start());
    EXPECT_EQ(service.svc->get("/api/health").status, 200);
}

}  // namespace
