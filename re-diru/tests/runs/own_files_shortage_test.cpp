// With no descriptor left to open (or one, short of what a start needs), the routes that must read or
// write the service's own files answer 503 naming the cause: never "not found", the client's error or
// 500. A run kept from starting leaves no folder, and once descriptors are back everything answers as
// before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runs_fixture.hpp"
#include "support/bundles.hpp"
#include "support/descriptor_squeeze.hpp"
#include "support/eventually.hpp"
#include "support/git_fixture.hpp"

namespace rediru::testing {
namespace {

namespace fs = std::filesystem;

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

std::size_t run_folders(const fs::path& runs) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(runs)) n += entry.is_directory() ? 1 : 0;
    return n;
}

TEST(OwnFilesShortage, ShortageIsAnswered503WithItsCause) {
    if (auto why = DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    RunsService service;
    write_file(service.tmp / "home/Documents/LW-Product-Workspace/service-registry.json",
               R"({"schema":"lw-service-registry-export/v1","services":[{"id":"s","name":"n","layer":"l","kind":"k",)"
               R"("launch":{"cwd":"","cmd":["true"],"env":{}}}]})");
    ASSERT_TRUE(service.start());
    const std::size_t idle = open_descriptors(service.svc->pid());
    auto first = service.run("app1", R"({"params":{"mode":"exit","code":0}})");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string run_id = fdn::json::parse_value(first.body)->find("runId")->as_string();
    const std::string run_target = "/api/zuzod/app1/runs/" + run_id;
    // The run has ended, is recorded and holds no descriptor any more before the service runs short.
    ASSERT_TRUE(fdn::test::eventually(
        [&] { return service.svc->get(run_target).body.find(R"("supervised":false)") != std::string::npos; }));
    ASSERT_TRUE(fdn::test::eventually([&] { return open_descriptors(service.svc->pid()) <= idle; }))
        << open_descriptors(service.svc->pid()) << " descriptors open, " << idle << " before the run";
    const std::string bundle =
        zip_bundle({{"bundle.manifest.json", R"({"title":"New"})"}, {"workflow/main.json", "{}"}});

    struct Case {
        const char* name;
        int spare;  // descriptors the service may still open
        std::string method, target;
        std::optional<std::string> body;
        std::string content_type = "application/json";
    };
    const Case cases[] = {
        {"run start", 0, "POST", "/api/zuzod/app1/run", "{}"},
        {"run start short of the runner's descriptors", 1, "POST", "/api/zuzod/app1/run", "{}"},
        {"runs list", 0, "GET", "/api/zuzod/app1/runs", std::nullopt},
        {"one run", 0, "GET", run_target, std::nullopt},
        {"bundle install", 0, "POST", "/api/zuzod/install?appId=new-app&category=3-general", bundle,
         "application/octet-stream"},
        {"registry service start", 0, "POST", "/api/services/s/start", ""},
    };
    KeptConnection conn(service.svc->port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply;
        {
            DescriptorSqueeze squeeze(*service.svc, c.spare);
            reply = conn.request(c.method, c.target, c.body, c.content_type);
        }
        EXPECT_EQ(reply.status, 503) << reply.body << reply.error;
        EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
    }
    EXPECT_EQ(run_folders(service.runs_dir()), 1u);

    auto runs = conn.request("GET", "/api/zuzod/app1/runs");
    EXPECT_EQ(runs.status, 200) << runs.body;
    EXPECT_NE(runs.body.find(R"("count":1)"), std::string::npos) << runs.body;
    EXPECT_EQ(conn.request("GET", run_target).status, 200);
    EXPECT_FALSE(fs::exists(service.apps / "3-general/new-app"));
    EXPECT_EQ(service.svc->stop(), 0) << service.svc->stderr_text();
}

}  // namespace
}  // namespace rediru::testing
