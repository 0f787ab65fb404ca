// Run ids under a clock that stands still and a fixed process id, through the assembled service
// served in this process: no two runs share an id, whether a leftover folder or a live run of
// another app holds it, and a run's end takes out only its own entry.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/http_server.hpp"
#include "foundation/time.hpp"
#include "main/assembly.hpp"
#include "main/routes.hpp"
#include "runs_fixture.hpp"
#include "support/git_fixture.hpp"
#include "support/seams.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace rediru;
using namespace rediru::testing;

TEST(RunIds, NoTwoRunsShareAnId) {
    fdn::test::TempDir tmp;
    write_fake_runner(tmp / "base");
    const fs::path apps = tmp / "home/Documents/LWAgentApps";
    write_catalog(apps, {"app1", "app2"});
    // 123456 µs: with the process id 0x3f2a the ids of this second end in dd6a, dd6b, dd68, ...
    auto clock = std::make_shared<ManualClock>(fdn::parse_rfc3339("2025-03-14T08:15:02.123456Z")->instant);
    auto env = test_environment({{"HOME", tmp.path().string() + "/home"},
                                 {"LW_BASE_ROOT", tmp.path().string() + "/base"},
                                 {"LW_BASE_STATE_ROOT", tmp.path().string() + "/state"}});
    auto parts = assemble_service(ServiceSeams{env, clock, system_git(env), 0x3f2a});
    ASSERT_TRUE(parts) << parts.error().text;
    auto router = std::make_shared<const fdn::http::Router>(build_router(*parts));
    auto runtime = std::make_unique<fdn::http::Runtime>(2);
    auto server = fdn::http::Server::bind(*runtime, router, {});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();
    const auto port = (*server)->port();
    auto& table = parts->runs->supervised_runs;
    auto launch = [&](const char* app, const char* body) {
        auto r = http_request(port, "POST", std::string("/api/zuzod/") + app + "/run", kJsonContent, std::string(body));
        EXPECT_EQ(r.status, 200) << r.body;
        auto reply = json::parse_value(r.body);
        return reply && reply->find("runId") ? reply->find("runId")->as_string() : std::string();
    };
    const std::string prefix = "run_20250314T081502Z_";
    const fs::path leftover = apps / "cat/app1/Runs" / (prefix + "dd6a");
    write_file(leftover / "run.json", R"({"status":"completed"})");

    struct Case {
        const char* app;
        const char* body;
        const char* suffix;
    } cases[] = {
        {"app1", R"({"wallMs":1500})", "dd6b"},  // dd6a: a folder left from an earlier run
        {"app2", "{}", "dd6a"},                  // its own folder of that id is free
        {"app2", "{}", "dd68"},                  // dd6a: its own live run; dd6b: a live run of app1
    };
    for (const auto& c : cases) EXPECT_EQ(launch(c.app, c.body), prefix + c.suffix) << c.app;
    EXPECT_EQ(read_file(leftover / "run.json"), R"({"status":"completed"})");

    // The wall limit ends app1's run; app2's runs, one of them under the same id in another folder
    // before, keep their entries and go on.
    const fs::path first = apps / "cat/app1/Runs" / (prefix + "dd6b");
    ASSERT_TRUE(fdn::test::eventually([&] {
        std::lock_guard lock(table.mutex);
        return !table.runs.contains(prefix + "dd6b");
    }));
    EXPECT_EQ(json::to_compact(*read_json(first / "run.json").find("errorCode")), R"("PROCESS_WALL_TIMEOUT")");
    {
        std::lock_guard lock(table.mutex);
        ASSERT_EQ(table.runs.size(), 2u);
        for (const char* suffix : {"dd6a", "dd68"}) {
            auto it = table.runs.find(prefix + suffix);
            ASSERT_NE(it, table.runs.end()) << suffix;
            EXPECT_EQ(it->second->appId, "app2");
            EXPECT_TRUE(process_alive(it->second->pgid));
        }
    }
    EXPECT_EQ(json::to_compact(*read_json(apps / "cat/app2/Runs" / (prefix + "dd6a") / "run.json").find("status")),
              R"("spawning")");

    (*server)->shutdown(std::chrono::seconds(5));
    server->reset();
    runtime.reset();
}

}  // namespace
