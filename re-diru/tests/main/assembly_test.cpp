// The service assembled in-process over its seams and served through its whole route table: lease
// expiry driven by a clock the test moves, across a restart, and a refusal deep in the lease grant
// answering in the capability error form.
#include <gtest/gtest.h>

#include <optional>

#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "main/assembly.hpp"
#include "main/routes.hpp"
#include "support/git_fixture.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"
#include "workspace/workspace.hpp"

using namespace rediru;
using namespace rediru::testing;
namespace fs = std::filesystem;
namespace json = fdn::json;
using namespace std::chrono_literals;

namespace {

// One answer as the tests compare it. content_type is empty when the header is absent, and body is
// a default Value when the answer was not JSON.
struct Reply {
    int status = 0;
    std::string content_type;
    json::Value body;
};

// Holds what outlives a single assembly of the service: the temp folder with its state on disk,
// the clock and the environment. Calling start() again over them therefore acts as a restart. tmp
// is declared first because env takes its paths from it, and router last so that it is destroyed
// before the parts it was built from.
class InProcessService : public ::testing::Test {
protected:
    fdn::test::TempDir tmp;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(fdn::now());
    std::shared_ptr<const Environment> env = test_environment({{"HOME", tmp.path().string() + "/home"},
                                                               {"LW_BASE_ROOT", tmp.path().string() + "/base"},
                                                               {"LW_BASE_STATE_ROOT", tmp.path().string() + "/state"}});
    ServiceSeams seams{env, clock, system_git(env)};
    std::optional<ServiceParts> parts;
    std::optional<fdn::http::Router> router;

    // Start-up as the program runs it, over the test's seams.
    void start() {
        // The router is built from *parts, so it goes first. Both are gone before the new assembly
        // starts over the same state folder.
        router.reset();
        parts.reset();
        auto assembled = assemble_service(seams);
        ASSERT_TRUE(assembled) << assembled.error().text;
        parts = std::move(*assembled);
        router.emplace(build_router(*parts));
    }

    Reply send(const std::string& method, const std::string& target, const std::string& body = "",
               const VerifiedCapabilityContext* scope = nullptr) {
        fdn::http::Headers headers;
        headers.add("Host", "127.0.0.1");
        headers.add("Content-Type", "application/json");
        auto req = fdn::http::Request::make(method, target, headers, body);
        // The scope travels as a request extension, not as a header or body field. Without one,
        // the request carries no capability context at all.
        if (scope) req.set_extension(*scope);
        auto res = fdn::http::handle_blocking(*router, req);
        // Every answer must be JSON, refusals included. One that is not fails the test here, with
        // its status and raw text shown.
        auto parsed = json::parse_value(res.body);
        EXPECT_TRUE(parsed) << res.status << " " << res.body;
        return {res.status, std::string(res.headers.get("content-type").value_or("")), parsed ? *parsed : json::Value()};
    }

    std::string mount(const fs::path& folder) {
        auto r = send("POST", "/api/workspace/mounts", json::to_compact(json::Value::object().set("path", folder.string())));
        EXPECT_EQ(r.status, 200) << json::to_compact(r.body);
        return r.body.find("mount")->find("mountId")->as_string();
    }
    Reply lease(const std::string& mount_id, const std::string& body, const VerifiedCapabilityContext* scope = nullptr) {
        return send("POST", "/api/workspace/mounts/" + mount_id + "/leases", body, scope);
    }
    // Only for a granted lease: a refusal has no "lease" member to look into.
    static std::string lease_id(const Reply& r) { return r.body.find("lease")->find("leaseId")->as_string(); }
    // The first "state" is the folder given as LW_BASE_STATE_ROOT, the second a folder the service
    // keeps beneath it.
    std::string state_file() const { return read_file(tmp / "state/state/workspace-mounts.json"); }
};

TEST_F(InProcessService, ExpiredLeasesAreSweptAtListingAndAtStartUp) {
    fs::create_directories(tmp / "plain");
    start();
    const std::string plain = mount(tmp / "plain");
    // No ttlMs, so this lease must outlast both clock moves, 2200 ms in all. It shows that a sweep
    // takes expired leases only.
    auto keep = lease(plain, R"({"mode":"shared-read"})");
    auto short_lived = lease(plain, R"({"mode":"exclusive-write","ttlMs":0})");
    ASSERT_EQ(short_lived.status, 200) << json::to_compact(short_lived.body);
    clock->advance(1100ms);

    // Asking for a lease does not sweep: the exclusive-write lease has run out, yet it still
    // blocks until a listing removes it.
    auto blocked = lease(plain, R"({"mode":"shared-read"})");
    EXPECT_EQ(blocked.status, 503);
    auto listed = send("GET", "/api/workspace/mounts");
    ASSERT_EQ(listed.body.find("leases")->as_array().size(), 1u);
    EXPECT_EQ(listed.body.find("leases")->as_array()[0].find("leaseId")->as_string(), lease_id(keep));
    // The listing also rewrote the file, so the expired lease cannot return from disk.
    EXPECT_EQ(state_file().find(lease_id(short_lived)), std::string::npos);

    // Granted for 1000 ms, then passed by 100 ms, with no listing in between that could sweep it
    // before the restart.
    auto expiring = lease(plain, R"({"mode":"copy","ttlMs":1000})");
    ASSERT_EQ(expiring.status, 200);
    clock->advance(1100ms);
    start();
    // Swept before the first request.
    EXPECT_EQ(state_file().find(lease_id(expiring)), std::string::npos);
    EXPECT_NE(state_file().find(lease_id(keep)), std::string::npos);
    // The same request that got 503 above now succeeds, since no exclusive-write lease is left.
    EXPECT_EQ(lease(plain, R"({"mode":"shared-read"})").status, 200);
}

// The capability scope is handed over by the gate; a holder that differs from it is refused deep in
// the grant and answered in the capability error form, where every other failure of the route
// keeps the plain form.
TEST_F(InProcessService, LeaseHolderOutsideTheScopeAnswersInTheCapabilityErrorForm) {
    fs::create_directories(tmp / "plain");
    start();
    const std::string plain = mount(tmp / "plain");
    const VerifiedCapabilityContext scope{
        .scope = {.tenant_id = "t1", .project_id = "p1", .task_id = "k1", .workspace_id = "w1"}};
    // The holder names its product but none of the four ids in the scope, so it cannot match
    // exactly.
    auto refused = lease(plain, R"({"mode":"copy","holder":{"product":"rovoze"}})", &scope);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.content_type, "application/json");
    EXPECT_EQ(json::to_compact(refused.body),
              R"({"error":{"code":"CAPABILITY_LEASE_HOLDER_MISMATCH","message":"Rovoze lease holder must exactly match signed capability scope"},"ok":false})");
    // This holder repeats all four ids of the scope, so the unknown mount is what fails. A scope
    // on the request does not by itself bring the capability form: here "error" is a plain string,
    // not an object with a code.
    auto unknown = lease("wsm_0000000000000000",
                         R"({"mode":"copy","holder":{"product":"rovoze","tenantId":"t1","projectId":"p1",)"
                         R"("taskId":"k1","workspaceId":"w1"}})",
                         &scope);
    // The x delimiter is needed because the text itself contains )", which would end a plain raw
    // string early.
    EXPECT_EQ(json::to_compact(unknown.body),
              R"x({"error":"unknown mountId wsm_0000000000000000 (WORKSPACE_ROOT_NOT_FOUND)","ok":false})x");
}

}  // namespace
