// With no descriptor left to open (or one, short of what a start needs), the routes that must read or
// write the service's own files answer 503 naming the cause: never "not found", the client's error or
// 500. A run kept from starting leaves no folder, and once descriptors are back everything answers as
// before.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runs_fixture.hpp"
#include "support/bundles.hpp"
#include "support/capability_signer.hpp"
#include "support/descriptor_squeeze.hpp"
#include "support/descriptors.hpp"
#include "support/eventually.hpp"
#include "support/git_fixture.hpp"

namespace rediru::testing {
namespace {

namespace fs = std::filesystem;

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
    const std::size_t idle = fdn::test::open_descriptors(service.svc->pid());
    auto first = service.run("app1", R"({"params":{"mode":"exit","code":0}})");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string run_id = fdn::json::parse_value(first.body)->find("runId")->as_string();
    const std::string run_target = "/api/zuzod/app1/runs/" + run_id;
    // The run has ended, is recorded and holds no descriptor any more before the service runs short.
    ASSERT_TRUE(fdn::test::eventually(
        [&] { return service.svc->get(run_target).body.find(R"("supervised":false)") != std::string::npos; }));
    ASSERT_TRUE(fdn::test::eventually([&] { return fdn::test::open_descriptors(service.svc->pid()) <= idle; }))
        << fdn::test::open_descriptors(service.svc->pid()) << " descriptors open, " << idle << " before the run";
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

// Every file under the folders with its content ("<dir>" for folders): what the service has stored.
using Stored = std::map<std::string, std::string>;
Stored stored_under(const std::vector<fs::path>& roots) {
    Stored found;
    for (const auto& root : roots)
        for (const auto& entry : fs::recursive_directory_iterator(root))
            found[entry.path().string()] = entry.is_directory() ? "<dir>" : read_file(entry.path());
    return found;
}

// "added <path>", "removed <path>", "changed <path>" for each difference.
std::vector<std::string> changes(const Stored& before, const Stored& after) {
    std::vector<std::string> found;
    for (const auto& [path, content] : after) {
        auto it = before.find(path);
        if (it == before.end()) found.push_back("added " + path);
        else if (it->second != content) found.push_back("changed " + path);
    }
    for (const auto& [path, content] : before)
        if (!after.contains(path)) found.push_back("removed " + path);
    return found;
}

// The requests that read or write the service's own files, the page, the archive and the folders of
// leases: a shortage is answered 503 with the cause in each one's own reply form, nothing of the
// refused request is stored (the state in memory stays as the files hold it, a refused run leaves no
// folder), and the same request is answered as usual once descriptors are back. Archive and restore
// go there and back.
TEST(OwnFilesShortage, RefusedRequestsStoreNothingAndPassOnceDescriptorsAreBack) {
    if (auto why = DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    RunsService service;
    CapabilitySigner signer(service.tmp.path());
    ASSERT_TRUE(service.start({{"LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH", signer.public_key_path()},
                               {"LW_BASE_ROVOZE_CAPABILITY_KEY_ID", "k1"}}));
    write_file(service.runs_dir() / "r1/runner.log", "started\n");
    write_catalog(service.apps, {"app1", "app2"});
    auto listed_apps = [&] {
        return fdn::json::to_compact(*read_json(service.apps / "catalog-by-category.json").find("categories"));
    };
    const std::string listed = listed_apps();
    write_file(service.tmp / "base/ui/index.html", "<!doctype html><title>re-diru</title>");
    make_repo(service.tmp / "repo");
    const std::string mount_id = service.mount(service.tmp / "repo");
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
        std::string also_said;  // what the refusal says beside the cause
        int spare = 0;          // descriptors the service may still open
    };
    const Case cases[] = {
        {"capability challenge", "POST", "/api/rovoze/capability/challenges",
         CapabilitySigner::challenge_request_body(revoke), {}, 201,
         R"("code":"CAPABILITY_CHALLENGE_PERSIST_FAILED")"},
        {"signed revocation, its receipt opened first", revoke.method, revoke.target, revoke.body,
         signer.headers(revoke), 200, R"("code":"CAPABILITY_AUTHORIZATION_PERSIST_FAILED")"},
        {"log sources", "GET", "/api/logs/sources", "", {}, 200, ""},
        {"page", "GET", "/", "", {}, 200, "ui/index.html not readable at "},
        {"archive", "POST", "/api/curation/zuzod/archive", R"({"appIds":["app2"]})", kJsonContent, 200, ""},
        {"archived apps", "GET", "/api/curation/zuzod/archived", "", {}, 200, ""},
        {"restore", "POST", "/api/curation/zuzod/restore", R"({"appIds":["app2"]})", kJsonContent, 200, ""},
        // One descriptor left: enough to find the app in the catalog, never for git's pipes.
        {"run with a worktree lease", "POST", "/api/zuzod/app1/run",
         R"({"workspaceMountId":")" + mount_id + R"(","params":{"mode":"exit","code":0}})", kJsonContent, 200,
         R"("runId":")", 1},
        // After a lease has made the folder that holds the leases' own folders.
        {"copy lease", "POST", "/api/workspace/mounts/" + mount_id + "/leases", R"({"mode":"copy"})", kJsonContent,
         200, ""},
    };
    const std::vector<fs::path> stored_roots = {service.apps, service.svc->state_root()};
    KeptConnection conn(port);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> body = c.method == "GET" ? std::nullopt : std::optional(c.body);
        const Stored before = stored_under(stored_roots);
        HttpReply reply;
        {
            DescriptorSqueeze squeeze(*service.svc, c.spare);
            reply = conn.request(c.method, c.target, body, "application/json", c.headers);
        }
        EXPECT_EQ(reply.status, 503) << reply.body << reply.error;
        EXPECT_NE(reply.body.find("Too many open files"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find(c.also_said), std::string::npos) << reply.body;
        EXPECT_EQ(changes(before, stored_under(stored_roots)), std::vector<std::string>());

        // The same request now passes, the signed one with the challenge that stayed unconsumed.
        auto again = conn.request(c.method, c.target, body, "application/json", c.headers);
        EXPECT_EQ(again.status, c.status_after) << again.body << again.error;
        if (std::string_view(c.name) == "archived apps") {
            EXPECT_NE(again.body.find(R"("count":1,"items":[{"appId":"app2","category":"cat","restorable":true)"),
                      std::string::npos)
                << again.body;
        }
    }
    auto sources = conn.request("GET", "/api/logs/sources");
    EXPECT_NE(sources.body.find(R"("id":"run:cat/app1/r1/runner.log")"), std::string::npos) << sources.body;
    // Archived and restored, the app is listed as it was, and its folder is back.
    EXPECT_EQ(listed_apps(), listed);
    EXPECT_TRUE(fs::exists(service.apps / "cat/app2/app.zuzod"));
    EXPECT_EQ(service.svc->stop(), 0) << service.svc->stderr_text();
}

}  // namespace
}  // namespace rediru::testing
