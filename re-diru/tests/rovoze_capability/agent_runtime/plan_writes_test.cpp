// The plan route's state writes failing, in-process with the real gate, workspace authority and a
// fake facade: a failed intent write sends nothing; a failed binding write after the facade acted
// keeps the intent and the written bundle and answers indeterminate.
#include <gtest/gtest.h>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "rovoze_capability/agent_runtime/agent_runtime.hpp"
#include "rovoze_capability/gate/capability_router.hpp"
#include "support/agent_runtime_client.hpp"
#include "support/capability_signer.hpp"
#include "support/fake_tessery_facade.hpp"
#include "support/git_fixture.hpp"
#include "support/runtime_receipts.hpp"
#include "support/seams.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {
namespace {

using fdn::http::Request;
using fdn::json::Value;
namespace cap = capability;

// Each test sends a signed plan request through the real gate, in process, while one chosen write
// of the authority's state file is made to fail. The fixture first mounts a repository and leases
// it through the workspace router, because every plan request carries that mount id, lease id and
// fencing epoch. The gate, the workspace and the plan route share one authority object, which the
// tests then read directly. A failure has to be armed before the plan helper runs, since the
// helper's own challenge request already takes up one state write. The checks then compare the
// reply, the state in memory, the files and what the fake facade received.
struct Reply {
    int status = 0;
    std::string body;
    fdn::http::Headers headers;
};

Value json_of(const std::string& text) { return fdn::json::parse(text).value(); }

class PlanWrites : public ::testing::Test {
protected:
    void SetUp() override {
        // The authority stays reachable through authority_, so the tests inspect the very object
        // the gate changes and not a copy read back from disk.
        auto authority = std::make_shared<cap::CapabilityAuthority>();
        authority->key_id = "k1";
        authority->verifying_key =
            cap::Ed25519PublicKey{fdn::ed25519_public_key_from_pem(fdn::read_file(signer_.public_key_path()).value()).value()};
        authority->state_path = tmp_.path() + "/state/state/rovoze-capability-authority.json";
        authority_ = authority;
        auto api = std::make_shared<const cap::CapabilityApiContext>(cap::CapabilityApiContext{authority, system_clock()});
        auto workspace = workspace_context(tmp_.path() + "/base", test_environment({{"LW_BASE_STATE_ROOT", tmp_.path() + "/state"}}));
        // The agent context below takes over this same recheck, so the workspace and the plan
        // route judge a request against one authority.
        workspace->recheck = cap::authority_recheck(api);

        make_repo(tmp_ / "repo");
        auto ws_router = workspace_router(workspace);
        auto mounted = call(ws_router, "POST", "/api/workspace/mounts", R"({"path":")" + (tmp_ / "repo").string() + R"("})");
        ASSERT_EQ(mounted.status, 200) << mounted.body;
        mount_id_ = json_of(mounted.body).find("mount")->find("mountId")->as_string();
        auto leased = call(ws_router, "POST", "/api/workspace/mounts/" + mount_id_ + "/leases",
                           R"({"mode":"worktree","holder":{"product":"rovoze","tenantId":"t1","projectId":"p1",)"
                           R"("taskId":"k1","workspaceId":"w1"}})");
        ASSERT_EQ(leased.status, 200) << leased.body;
        // The lease is copied out because json_of returns a temporary; a reference into it would
        // dangle once this statement ends.
        const Value lease = *json_of(leased.body).find("lease");
        lease_id_ = lease.find("leaseId")->as_string();
        epoch_ = lease.find("fencingEpoch")->as_u64();

        auto facade = std::make_shared<cap::RuntimeFacadeConfig>();
        facade->origin = facade_.origin();
        facade->bearer = "tok-1";
        facade->port = facade_.port();
        auto agent = std::make_shared<cap::AgentRuntimeContext>();
        agent->api = api;
        agent->facade = facade;
        agent->workspace = workspace;
        agent->recheck = workspace->recheck;
        // Handlers for the routes these tests don't use. They answer 404, so a request that
        // strayed to one of them would fail the status checks.
        fdn::http::Handler none = [](Request&) -> fdn::http::Task<fdn::http::Response> {
            co_return fdn::http::Response::empty(404);
        };
        SharedHandlers shared{none, none, none, none, none, none, none, none, none, none, none, none, none};
        router_.nest("/api/rovoze", capability_router(api, shared, {.plan = cap::plan_agent_runtime(agent)}));
        // The receipt is built from the body the facade received, so it follows whichever command
        // was sent.
        facade_.answer_with([](const FakeTesseryFacade::Seen& seen) {
            return FakeTesseryFacade::Answer{200, fdn::json::to_compact(plan_receipt(seen.body))};
        });
    }

    // Runs one request straight through a router without a socket and copies out the parts the
    // tests compare. Content-Type is added here, so callers pass only their extra headers.
    static Reply call(const fdn::http::Router& router, const std::string& method, const std::string& target,
                      const std::string& body, const HeaderList& headers = {}) {
        fdn::http::Headers h;
        for (const auto& [n, v] : headers) h.add(n, v);
        h.add("Content-Type", "application/json");
        auto req = Request::make(method, target, h, body);
        auto res = fdn::http::handle_blocking(router, req);
        return {res.status, res.body, res.headers};
    }

    // Makes a full plan exchange: builds the command, asks for a challenge for it, then signs and
    // sends it. One call therefore covers several state writes, and the challenge's comes first.
    Reply plan(const std::string& command_id, const std::string& claim_id) {
        SignedRequest req = AgentRuntimeClient::command_request(
            "plan", "rediru.agent_app_plan", AgentRuntimeClient::plan_body_on(mount_id_, command_id), command_id,
            claim_id, lease_id_, epoch_);
        auto issued = call(router_, "POST", "/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body(req));
        EXPECT_EQ(issued.status, 201) << issued.body;
        const Value v = json_of(issued.body);
        // The challenge has to be filled in before signer_.headers(req) runs, as the headers are
        // made from the request as it stands at that moment.
        req.challenge = {v.find("challengeId")->as_string(), v.find("nonce")->as_string(),
                         v.find("issuedAt")->as_string(), v.find("expiresAt")->as_string()};
        return call(router_, req.method, req.target, req.body, signer_.headers(req));
    }

    // Fails the state write that comes after `pass_first` good ones, and that one only.
    void fail_write_after(unsigned pass_first) {
        // With pass_first = 2, writes one and two succeed, the third fails at its rename, and the
        // fourth succeeds again.
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{
            .target = authority_->state_path, .step = fdn::ReplaceStep::rename, .pass_first = pass_first, .times = 1});
    }

    std::string code_of(const Reply& r) { return json_of(r.body).find("error")->find("code")->as_string(); }

    // Must stay ahead of signer_, whose initializer uses its path: members are built in the order
    // they are declared.
    TempDir tmp_;
    CapabilitySigner signer_{tmp_.path()};
    FakeTesseryFacade facade_;
    std::shared_ptr<cap::CapabilityAuthority> authority_;
    fdn::http::Router router_;
    std::string mount_id_;
    std::string lease_id_;
    std::uint64_t epoch_ = 0;
};

TEST_F(PlanWrites, AFailedIntentWriteSendsNothing) {
    // The challenge's issuance and the gate's pending receipt come first, then the intent.
    fail_write_after(2);
    auto reply = plan("cmd-1", "claim-1");
    // Disarmed even though it fires only once: had the plan stopped before reaching the write, the
    // failure would still be waiting for a later one.
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(reply.status, 500) << reply.body;
    EXPECT_EQ(code_of(reply), "AGENT_RUNTIME_PLAN_INTENT_PERSIST_FAILED");
    EXPECT_TRUE(facade_.seen().empty());
    EXPECT_TRUE(authority_->state->live.runtime_plan_intents.empty());
    // The disk takes writes again: the same command goes through under a new claim.
    EXPECT_EQ(plan("cmd-1", "claim-2").status, 200);
    // The facade's record is not cleared between the two plans, so one entry in total means the
    // failed attempt sent nothing and the second sent exactly one request.
    EXPECT_EQ(facade_.seen().size(), 1u);
}

TEST_F(PlanWrites, AFailedBindingWriteKeepsTheIntentAndTheBundle) {
    // Challenge, receipt, intent, then the binding.
    fail_write_after(3);
    auto reply = plan("cmd-1", "claim-1");
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(code_of(reply), "AGENT_RUNTIME_PLAN_RECONCILIATION_PERSIST_UNKNOWN");
    // The facade has already acted, so the caller must learn that the outcome is open and not that
    // the command failed.
    EXPECT_EQ(reply.headers.get("x-lw-capability-outcome"), std::optional<std::string_view>("indeterminate"));
    const auto& live = authority_->state->live;
    ASSERT_EQ(live.runtime_plan_intents.size(), 1u);
    EXPECT_TRUE(live.runtime_plans.empty());
    // The key is taken from the one stored intent, which the size check above guarantees; the
    // bundle file is named after the same key.
    const std::string key = live.runtime_plan_intents.begin()->first;
    EXPECT_EQ(fdn::read_file(tmp_.path() + "/state/state/rovoze-agent-runtime/bundles/" + key + ".zuzod").value(), "hello");
    // The file still holds what the third write put there, so the intent would survive a restart
    // and not just live in memory.
    const Value on_disk = json_of(fdn::read_file(authority_->state_path).value());
    EXPECT_EQ(on_disk.find("runtimePlanIntents")->as_object().size(), 1u);
    EXPECT_EQ(facade_.seen().size(), 1u);
}

}  // namespace
}  // namespace rediru::testing
