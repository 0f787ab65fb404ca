// The agent-runtime routes in-process with the real gate, workspace authority and a fake facade, a
// clock the test sets and state writes the test makes fail: a failed intent write sends nothing; a
// failed write after the facade acted keeps the intent and answers indeterminate; a plan bundle that
// cannot be read for want of descriptors is not gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/time.hpp"
#include "agent_runtime/agent_runtime.hpp"
#include "agent_runtime/plan_binding.hpp"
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

struct Reply {
    int status = 0;
    std::string body;
    fdn::http::Headers headers;
};

// Takes the parsed value without checking that parsing succeeded, so pass only text known to be
// JSON.
Value json_of(const std::string& text) { return fdn::json::parse(text).value(); }

// The fixture wires one authority, one clock and one facade into two routers, so a challenge
// issued through router_ can be spent on receipt_router_. A test arms a write failure by counting
// the state writes a request makes, sends the signed request, then compares the reply with the
// live state, the file at state_path and the calls the facade saw. Those counts depend on the
// order in which the gate and the routes write, so a new write on that path shifts the numbers
// passed to fail_write_after.
class StateWrites : public ::testing::Test {
protected:
    // The order matters: the repository must exist before it is mounted, the mount before it is
    // leased, and both before a request can be signed. A fatal assertion here makes gtest skip the
    // test body, so the tests can rely on the mount and lease values.
    void SetUp() override {
        auto authority = std::make_shared<cap::CapabilityAuthority>();
        authority->key_id = "k1";
        authority->verifying_key =
            cap::Ed25519PublicKey{fdn::ed25519_public_key_from_pem(fdn::read_file(signer_.public_key_path()).value()).value()};
        // Lies under the same state root that the workspace gets below. fail_write_after targets
        // exactly this path, and tests read the file back to see what was persisted.
        authority->state_path = tmp_.path().string() + "/state/state/rovoze-capability-authority.json";
        authority_ = authority;
        auto api = std::make_shared<const cap::CapabilityApiContext>(cap::CapabilityApiContext{authority, clock_});
        auto workspace = workspace_context(tmp_.path().string() + "/base", test_environment({{"LW_BASE_STATE_ROOT", tmp_.path().string() + "/state"}}));
        // The agent context later gets this same recheck, so workspace and agent routes both check
        // against the one authority held in api.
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
        const Value lease = *json_of(leased.body).find("lease");
        // Lease id and fencing epoch go into the signed requests built later, so they must come
        // from this lease and not from made-up values.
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
        // Stands in for the shared handlers these tests do not exercise; a request that strays to
        // one gets 404.
        fdn::http::Handler none = [](Request&) -> fdn::http::Task<fdn::http::Response> {
            co_return fdn::http::Response::empty(404);
        };
        SharedHandlers shared{none, none, none, none, none, none, none, none, none, none, none, none, none};
        // Mounts the three commands without a receipt handler. The receipt route lives on
        // receipt_router_, built from the same api and agent context.
        router_.nest("/api/rovoze", capability_router(api, shared,
                                                      {.plan = cap::plan_agent_runtime(agent),
                                                       .launch = cap::launch_agent_runtime(agent),
                                                       .pause = cap::pause_agent_runtime(agent)}));
        // Commands are answered with their exact receipts, kept for the receipt queries, or with
        // "{}" while undetermined_ is set.
        facade_.answer_with([this](const FakeTesseryFacade::Seen& seen) {
            // Guards last_receipt_, which commands write and receipt queries read.
            std::lock_guard lock(mu_);
            // Must come before the assignment below: a query returns the last command's receipt
            // and must not replace it. It also ignores undetermined_, so the true outcome can be
            // learned while commands still get "{}".
            if (seen.target.find("/receipt?") != std::string::npos)
                return FakeTesseryFacade::Answer{200, fdn::json::to_compact(last_receipt_)};
            // A target ending in neither /plan nor /launch counts as a control command and is
            // reported paused. The ids i1 and r1 given to a launch are the ones the pause test
            // puts in its route and body.
            last_receipt_ = seen.target.ends_with("/plan")     ? plan_receipt(seen.body)
                            : seen.target.ends_with("/launch") ? launch_receipt(seen.body, "i1", "r1")
                                                               : command_receipt(seen.target, seen.body, {.status = "paused"});
            // The receipt was stored before the flag is looked at, so a command answered "{}" has
            // still happened as far as a later query can tell.
            return FakeTesseryFacade::Answer{200, undetermined_ ? "{}" : fdn::json::to_compact(last_receipt_)};
        });
        receipt_router_.nest("/api/rovoze", capability_router(api, shared, {.receipt = cap::receipt_agent_runtime(agent)}));
    }

    // Runs one request through the router to completion and copies the result out. The caller's
    // headers are added first, then the JSON content type, which GET requests get as well.
    static Reply call(const fdn::http::Router& router, const std::string& method, const std::string& target,
                      const std::string& body, const HeaderList& headers = {}) {
        fdn::http::Headers h;
        for (const auto& [n, v] : headers) h.add(n, v);
        h.add("Content-Type", "application/json");
        auto req = Request::make(method, target, h, body);
        auto res = fdn::http::handle_blocking(router, req);
        return {res.status, res.body, res.headers};
    }

    // Command and claim are separate so that a test can repeat the same command under a new claim,
    // as the first test does with cmd-1.
    Reply plan(const std::string& command_id, const std::string& claim_id) {
        return signed_post("plan", "rediru.agent_app_plan", AgentRuntimeClient::plan_body_on(mount_id_, command_id),
                           command_id, claim_id);
    }

    // A launch of the one bound plan; `change` edits the body first.
    Reply launch(const std::string& command_id, const std::function<void(Value&)>& change = {}) {
        // Needs a plan already bound: with an empty map there is no first record to read. The
        // record is read at each call, so the body reflects the current binding.
        const Value record = fdn::json::encode(authority_->state->live.runtime_plans.begin()->second);
        Value body = AgentRuntimeClient::binding_members(record, "launch", command_id);
        // Edits come before signing, so the signature covers the changed body and a refusal is due
        // to the edit and not to a mismatch.
        if (change) change(body);
        return signed_post("launch", "rediru.agent_app_launch", body, command_id, "claim-" + command_id);
    }

    // Sends a command in two steps: obtain a challenge, then send the request signed over it. The
    // challenge is itself a state write, which is why the failure counts in the tests start with
    // it.
    Reply signed_post(const std::string& route, const std::string& action, const Value& body,
                      const std::string& command_id, const std::string& claim_id) {
        SignedRequest req =
            AgentRuntimeClient::command_request(route, action, body, command_id, claim_id, lease_id_, epoch_);
        // Both times come from clock_, the clock the api was given, so the 120-second window is
        // judged on the same time base.
        req.issued_at = fdn::utc_offset_rfc3339(clock_->now());
        req.expires_at = fdn::utc_offset_rfc3339(clock_->now() + std::chrono::seconds(120));
        auto issued = call(router_, "POST", "/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body(req));
        // EXPECT and not ASSERT, because gtest's fatal assertions can be used only in functions
        // returning void.
        EXPECT_EQ(issued.status, 201) << issued.body;
        const Value v = json_of(issued.body);
        // The challenge has to be in req before signer_.headers runs, since the headers are made
        // from req.
        req.challenge = {v.find("challengeId")->as_string(), v.find("nonce")->as_string(),
                         v.find("issuedAt")->as_string(), v.find("expiresAt")->as_string()};
        return call(router_, req.method, req.target, req.body, signer_.headers(req));
    }

    Reply receipt(const std::string& command_id, const Value& query) {
        std::string target = "/api/rovoze/agent-runtime/commands/" + command_id + "/receipt?";
        bool first = true;
        // Builds the query string from the object's members. Strings go in bare, other values as
        // compact JSON, so a number 3 becomes "3"; names and values are both form-encoded.
        for (const auto& [name, value] : query.as_object()) {
            if (!first) target += '&';
            target += fdn::http::form_encode(name);
            target += '=';
            target += fdn::http::form_encode(value.is_string() ? value.as_string() : fdn::json::to_compact(value));
            first = false;
        }
        // Borrows the command builder for the common fields, then overwrites method, target and
        // body to make a GET. The counter gives each query its own claim (claim-q-1, claim-q-2),
        // so the same command can be queried twice.
        SignedRequest req = AgentRuntimeClient::command_request("", "rediru.agent_app_snapshot", Value(), command_id,
                                                                "claim-q-" + std::to_string(++queries_), lease_id_, epoch_);
        req.method = "GET";
        req.target = target;
        req.body.clear();
        req.issued_at = fdn::utc_offset_rfc3339(clock_->now());
        req.expires_at = fdn::utc_offset_rfc3339(clock_->now() + std::chrono::seconds(120));
        auto issued = call(router_, "POST", "/api/rovoze/capability/challenges", CapabilitySigner::challenge_request_body(req));
        const Value v = json_of(issued.body);
        req.challenge = {v.find("challengeId")->as_string(), v.find("nonce")->as_string(),
                         v.find("issuedAt")->as_string(), v.find("expiresAt")->as_string()};
        // The challenge came from router_, but the query goes to receipt_router_; this works
        // because both share one authority.
        return call(receipt_router_, req.method, req.target, req.body, signer_.headers(req));
    }

    // Fails the state write that comes after `pass_first` good ones, and that one only.
    void fail_write_after(unsigned pass_first, int error = EIO) {
        // Counting starts here, so arm it right before the request under test. With pass_first 2,
        // writes one and two succeed, the third fails with `error` at the rename step, and later
        // ones succeed again. Other files, such as plan bundles, are not affected.
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{.target = authority_->state_path,
                                                                          .step = fdn::ReplaceStep::rename,
                                                                          .error = error,
                                                                          .pass_first = pass_first,
                                                                          .times = 1});
    }

    // For error replies only: it dereferences error.code without checking that either member is
    // there.
    std::string code_of(const Reply& r) { return json_of(r.body).find("error")->find("code")->as_string(); }

    // Declared first because members are initialised in declaration order and signer_ needs its
    // path; it is also destroyed last.
    fdn::test::TempDir tmp_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(fdn::now());
    CapabilitySigner signer_{tmp_.path()};
    FakeTesseryFacade facade_;
    std::shared_ptr<cap::CapabilityAuthority> authority_;
    fdn::http::Router router_;
    fdn::http::Router receipt_router_;
    std::mutex mu_;
    Value last_receipt_;
    // Set by the test body and read inside the facade's callback, hence atomic.
    std::atomic<bool> undetermined_{false};
    int queries_ = 0;
    std::string mount_id_;
    std::string lease_id_;
    std::uint64_t epoch_ = 0;
};

TEST_F(StateWrites, AFailedIntentWriteSendsNothing) {
    // A write the system refuses is 500; one it could not give descriptors is the service's shortage.
    const struct {
        const char* claim;
        int error;
        int status;
    } cases[] = {{"claim-1", EIO, 500}, {"claim-2", EMFILE, 503}};
    // Both cases reuse cmd-1 under different claims, which also shows that the first refusal
    // leaves nothing behind to block the second attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claim);
        // The challenge's issuance and the gate's pending receipt come first, then the intent.
        fail_write_after(2, c.error);
        auto reply = plan("cmd-1", c.claim);
        // Disarms the failure even though it fires once: had the request stopped before reaching
        // that write, it would still be waiting for the next one.
        fdn::inject_replace_failure_for_tests(std::nullopt);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(code_of(reply), "AGENT_RUNTIME_PLAN_INTENT_PERSIST_FAILED");
        EXPECT_TRUE(facade_.seen().empty());
        EXPECT_TRUE(authority_->state->live.runtime_plan_intents.empty());
    }
    // The disk takes writes again: the same command goes through under a new claim.
    EXPECT_EQ(plan("cmd-1", "claim-3").status, 200);
    // Three attempts, one call: the two refused plans never reached the facade.
    EXPECT_EQ(facade_.seen().size(), 1u);
}

TEST_F(StateWrites, ABundleReadShortOfDescriptorsIsNotGone) {
    // In the threadsafe style gtest runs the test again from its start in the child process, so
    // the child makes its own plan here before its limit drops.
    ASSERT_EQ(plan("cmd-1", "claim-1").status, 200);
    const cap::RuntimePlanRecord record = authority_->state->live.runtime_plans.begin()->second;
    // A process of its own, so that nothing else here runs short: no descriptor is left to open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // open returns the lowest free descriptor and RLIMIT_NOFILE is one above the highest allowed.
    // If 9 is the lowest free, a soft limit of 9 allows 0 to 8, all taken, so the next open fails
    // with EMFILE. The child reports the error on stderr for the pattern to match, and exits 1 if
    // the bundle was readable after all.
    EXPECT_EXIT(
        {
            const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::close(lowest_free);
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = static_cast<rlim_t>(lowest_free);
            ::setrlimit(RLIMIT_NOFILE, &files);
            auto bundle = cap::verify_plan_bundle(authority_->state_path, record);
            if (bundle) std::_Exit(1);
            std::fprintf(stderr, "%d %s %s\n", bundle.error().status, bundle.error().code.c_str(),
                         bundle.error().text.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "503 AGENT_RUNTIME_BUNDLE_READ_FAILED cannot read the immutable local plan bundle: Too many open files");
    // The parent's limit was never lowered, so the same record verifies here: the bundle was there
    // all along.
    EXPECT_TRUE(cap::verify_plan_bundle(authority_->state_path, record));
}

TEST_F(StateWrites, AFailedBindingWriteKeepsTheIntentAndTheBundle) {
    // Challenge, receipt, intent, then the binding.
    fail_write_after(3);
    auto reply = plan("cmd-1", "claim-1");
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(code_of(reply), "AGENT_RUNTIME_PLAN_RECONCILIATION_PERSIST_UNKNOWN");
    // The header tells the caller that the command may have taken effect, which the status alone
    // does not say.
    EXPECT_EQ(reply.headers.get("x-lw-capability-outcome"), std::optional<std::string_view>("indeterminate"));
    const auto& live = authority_->state->live;
    ASSERT_EQ(live.runtime_plan_intents.size(), 1u);
    EXPECT_TRUE(live.runtime_plans.empty());
    const std::string key = live.runtime_plan_intents.begin()->first;
    // The bundle is named after the intent's key, so a kept intent is enough to find it again.
    EXPECT_EQ(fdn::read_file(tmp_.path().string() + "/state/state/rovoze-agent-runtime/bundles/" + key + ".zuzod").value(), "hello");
    // Memory and disk must agree: the intent's own write succeeded, and the failed binding write
    // must not have removed it from the file.
    const Value on_disk = json_of(fdn::read_file(authority_->state_path).value());
    EXPECT_EQ(on_disk.find("runtimePlanIntents")->as_object().size(), 1u);
    EXPECT_EQ(facade_.seen().size(), 1u);
}

TEST_F(StateWrites, AFailedLaunchSettlementKeepsTheLaunchPending) {
    ASSERT_EQ(plan("cmd-1", "claim-1").status, 200);
    // Challenge, receipt, intent, then the settlement.
    fail_write_after(3);
    auto reply = launch("launch-1");
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(code_of(reply), "AGENT_RUNTIME_LAUNCH_BINDING_UNKNOWN");
    const Value on_disk = json_of(fdn::read_file(authority_->state_path).value());
    // The file still holds the launch intent, the last write that succeeded. The facade did answer
    // with i1, but that was lost with the settlement, so instanceId is absent.
    const Value& record = on_disk.find("runtimePlans")->as_object().begin()->second;
    EXPECT_EQ(record.find("pendingOperation")->as_string(), "launch");
    EXPECT_EQ(record.find("pendingCommandId")->as_string(), "launch-1");
    EXPECT_EQ(record.find("instanceId"), nullptr);
}

TEST_F(StateWrites, ControlIntentAndSettlementWrites) {
    ASSERT_EQ(plan("cmd-1", "claim-1").status, 200);
    ASSERT_EQ(launch("launch-1").status, 200);
    // Encodes the record anew on each call, so p2 is built from the binding as p1 left it.
    auto pause = [&](const std::string& cmd) {
        const Value record = fdn::json::encode(authority_->state->live.runtime_plans.begin()->second);
        Value body = AgentRuntimeClient::binding_members(record, "pause", cmd);
        body.set("runId", "r1");
        return signed_post("instances/i1/pause", "rediru.agent_app_pause", body, cmd, "claim-" + cmd);
    };
    // Baseline after the plan and the launch; p1 must add nothing to it.
    const std::size_t sent = facade_.seen().size();
    // Challenge, receipt, then the intent.
    fail_write_after(2);
    auto intent = pause("p1");
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(intent.status, 500) << intent.body;
    EXPECT_EQ(code_of(intent), "AGENT_RUNTIME_COMMAND_INTENT_PERSIST_FAILED");
    EXPECT_EQ(facade_.seen().size(), sent);
    // Challenge, receipt, intent, then the settlement.
    fail_write_after(3);
    auto settled = pause("p2");
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(settled.status, 502) << settled.body;
    EXPECT_EQ(code_of(settled), "AGENT_RUNTIME_COMMAND_BINDING_UNKNOWN");
    const auto& record = authority_->state->live.runtime_plans.begin()->second;
    // The facade answered paused, yet the record keeps the old status and names p2 as pending
    // until its outcome is recorded.
    EXPECT_EQ(record.pending_command_id, std::optional<std::string>("p2"));
    EXPECT_EQ(record.status, "running");
}

TEST_F(StateWrites, AFailedReconciliationWriteLeavesTheCommandToTheNextQuery) {
    undetermined_ = true;
    // Built with the same arguments plan() uses, so the query describes the very command that was
    // sent.
    const Value plan_body = AgentRuntimeClient::plan_body_on(mount_id_, "cmd-1");
    ASSERT_EQ(plan("cmd-1", "claim-1").status, 502);
    undetermined_ = false;
    const Value plan_query = AgentRuntimeClient::plan_receipt_query(plan_body);
    // Challenge, receipt, then the binding.
    fail_write_after(2);
    // The facade now gives the true receipt, but binding it fails. A query writes no intent, so
    // the failing write is the third and not the fourth as for a command.
    auto failed_plan = receipt("cmd-1", plan_query);
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(code_of(failed_plan), "AGENT_RUNTIME_PLAN_RECONCILIATION_PERSIST_UNKNOWN") << failed_plan.body;
    EXPECT_EQ(failed_plan.headers.get("x-lw-capability-outcome"), std::optional<std::string_view>("indeterminate"));
    // A second query alone finishes the plan; the command is not sent again.
    EXPECT_EQ(receipt("cmd-1", plan_query).status, 200);

    undetermined_ = true;
    ASSERT_EQ(launch("launch-1").status, 502);
    undetermined_ = false;
    // Read after the undetermined launch, so the query is built from the record with that launch
    // pending.
    const Value record = fdn::json::encode(authority_->state->live.runtime_plans.begin()->second);
    const Value launch_query = AgentRuntimeClient::receipt_query(record, "launch");
    fail_write_after(2);
    auto failed_launch = receipt("launch-1", launch_query);
    fdn::inject_replace_failure_for_tests(std::nullopt);
    EXPECT_EQ(code_of(failed_launch), "AGENT_RUNTIME_RECONCILIATION_PERSIST_UNKNOWN") << failed_launch.body;
    EXPECT_EQ(authority_->state->live.runtime_plans.begin()->second.pending_command_id, std::optional<std::string>("launch-1"));
    EXPECT_EQ(receipt("launch-1", launch_query).status, 200);
    // r1 comes from the stored launch receipt, so the repeated query, not the launch reply,
    // supplied it.
    EXPECT_EQ(authority_->state->live.runtime_plans.begin()->second.run_id, std::optional<std::string>("r1"));
}

TEST_F(StateWrites, AdaptiveDagExpiryBoundsToTheSecond) {
    ASSERT_EQ(plan("cmd-1", "claim-1").status, 200);
    struct Case {
        int seconds_ahead;
        int status;
    };
    // The accepted range is above 0 and up to 1800 seconds ahead: an expiry equal to now is
    // refused, 1800 passes, 1801 does not. The accepted case comes last because a successful
    // launch changes the one plan they share; it also shows that the refusals left the plan
    // launchable.
    const Case cases[] = {{0, 400}, {1801, 400}, {1800, 200}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds_ahead);
        // Each case has its own command id, and thus its own claim; the other added members stay
        // the same, so the expiry alone decides the status.
        auto reply = launch("launch-" + std::to_string(++n), [&](Value& b) {
            b.set("adaptiveDagRuntimeIssuerCapability", "adag_" + std::string(40, 'k'));
            b.set("adaptiveDagRuntimeIssuerExpiresAt",
                  fdn::utc_offset_rfc3339(clock_->now() + std::chrono::seconds(c.seconds_ahead)));
            b.set("adaptiveDagOrigin", "https://issuer.example");
        });
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
}

}  // namespace
}  // namespace rediru::testing

