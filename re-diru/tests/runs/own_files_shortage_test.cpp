// With no descriptor left to open (or one, short of what a start needs), the routes that must read or
// write the service's own files answer 503 naming the cause: never "not found", the client's error or
// 500. A run kept from starting leaves no folder, and once descriptors are back everything answers as
// before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runs_fixture.hpp"
#include "support/bundles.hpp"
#include "support/capability_signer.hpp"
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

// The capability authority's state file and the log-source listing, read and written per request: a
// shortage is answered 503 with the cause in each one's own reply form, the state in memory stays as
// the file holds it, and the same requests pass once descriptors are back.
TEST(OwnFilesShortage, CapabilityStateAndLogSourcesAnswer503) {
    if (auto why = DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    RunsService service;
    CapabilitySigner signer(service.tmp.path());
    ASSERT_TRUE(service.start({{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                               {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"}}));
    write_file(service.runs_dir() / "r1/runner.log", "started\n");
    const std::uint16_t port = service.svc->port();
    // The grant to revoke becomes known to the authority by a request it authorised.
    SignedRequest status;
    status.challenge = signer.challenge_for(port, status);
    ASSERT_EQ(signer.send(port, status).status, 200);
    SignedRequest revoke{.method = "POST",
                         .target = "/api/rovoze/capability-grants/g1/revoke",
                         .body = R"({"reason":"key leaked"})",
                         .action = "rediru.capability_revoke",
                         .idempotency_key = "idem-revoke",
                         .grant_id = "g2"};
    revoke.challenge = signer.challenge_for(port, revoke);

    struct Case {
        const char* name;
        std::string method, target, body;
        HeaderList headers;
        int status_after;
        std::string error_code;  // the capability form's code; empty for the plain form
    };
    const Case cases[] = {
        {"capability challenge", "POST", "/api/rovoze/capability/challenges",
         CapabilitySigner::challenge_request_body(revoke), {}, 201, "CAPABILITY_CHALLENGE_PERSIST_FAILED"},
        {"signed revocation, its receipt opened first", revoke.method, revoke.target, revoke.body,
         signer.headers(revoke), 200, "CAPABILITY_AUTHORIZATION_PERSIST_FAILED"},
        {"log sources", "GET", "/api/logs/sources", "", {}, 200, ""},
    };
    KeptConnection conn(port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> body = c.method == "GET" ? std::nullopt : std::optional(c.body);
        HttpReply reply;
        {
            DescriptorSqueeze squeeze(*service.svc, 0);
            reply = conn.request(c.method, c.target, body, "application/json", c.headers);
        }
        EXPECT_EQ(reply.status, 503) << reply.body << reply.error;
        EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
        if (!c.error_code.empty()) {
            EXPECT_NE(reply.body.find(R"("code":")" + c.error_code + '"'), std::string::npos) << reply.body;
        }

        // Nothing of the refused request was kept: the same request now passes, the signed one
        // with the challenge that stayed unconsumed.
        auto again = conn.request(c.method, c.target, body, "application/json", c.headers);
        EXPECT_EQ(again.status, c.status_after) << again.body << again.error;
    }
    auto sources = conn.request("GET", "/api/logs/sources");
    EXPECT_NE(sources.body.find(R"("id":"run:cat/app1/r1/runner.log")"), std::string::npos) << sources.body;
    EXPECT_EQ(service.svc->stop(), 0) << service.svc->stderr_text();
}

}  // namespace
}  // namespace rediru::testing
