// Launching a bound plan and reading its snapshots through the running service: a plan bound with
// the bundle "hello", a fake facade that makes up instance and run ids and answers snapshots as each
// test scripts them, and what the plan record on disk says afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "foundation/crypto.hpp"
#include "foundation/http_server.hpp"
#include "foundation/time.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/git_fixture.hpp"
#include "support/runtime_receipts.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;
using Answer = FakeTesseryFacade::Answer;
using Seen = FakeTesseryFacade::Seen;

// Drives a running service through its client while a scripted facade stands behind it, then
// checks three things: the reply, what reached the facade, and the plan record as stored. A test
// binds a plan with bind(), sends its members back through launch() or a snapshot query, and
// compares the record before and after. Plan requests get a good receipt; launches and snapshots
// follow the scripts set by answer_launches() and answer_snapshots(), or a default when none is
// set. The scripts and the launch counter are shared between the test body and the facade
// callback, so mu_ guards them. A script runs with mu_ held and so must not call either setter.
class AgentRuntimeLaunch : public AgentRuntimeServiceTest {
protected:
    void SetUp() override {
        // The answers are installed before start(), so they are in place for whatever the service
        // asks. A plan request returns before the lock is taken; launches and snapshots are
        // answered under it.
        facade_.answer_with([this](const Seen& seen) {
            if (seen.target == "/api/rovoze/runtime/plan") return json_answer(200, plan_receipt(seen.body));
            std::lock_guard lock(mu_);
            if (seen.target == "/api/rovoze/runtime/launch") {
                if (launch_answer_) return launch_answer_(seen);
                ++launches_;
                // The counter is raised first, so the first default launch yields i1 and r1, the
                // second i2 and r2. A scripted launch returns earlier and leaves the counter
                // alone.
                return json_answer(200, launch_receipt(seen.body, "i" + std::to_string(launches_),
                                                       "r" + std::to_string(launches_)));
            }
            // With no script a snapshot answers 503, which tells the service nothing about the
            // run, so a test that wants a run observed has to script it.
            return snapshot_answer_ ? snapshot_answer_(seen) : Answer{503, "{}"};
        });
        start();
    }

    // A plan bound for `device` (its own lineage); its stored record.
    Value bind(const std::string& device, const std::string& version = "v1") {
        // The command id comes from the device name, dev-a giving plan-dev-a, so each test binds a
        // given device once to keep its command ids distinct.
        const std::string cmd = "plan-" + device;
        Value body = client_->plan_body(cmd);
        body.set("deviceId", device);
        body.set("version", version);
        auto reply = client_->plan(body, cmd);
        // Non-fatal checks are used here because gtest's fatal assertions need a function
        // returning void; a failed bind therefore ends in a recorded failure and a null Value.
        EXPECT_EQ(reply.status, 200) << reply.body;
        const Value state = client_->state();
        for (const auto& [key, record] : state.find("runtimePlans")->as_object())
            if (text_member(record, "deviceId") == device) return record;
        ADD_FAILURE() << "no plan bound for " << device << ": " << fdn::json::to_compact(state);
        return Value();
    }

    // The change runs after the plan's own members are filled in, so it can overwrite one of them
    // or add a new one. An empty change sends the binding as recorded.
    HttpReply launch(const Value& record, const std::string& cmd, std::function<void(Value&)> change = {}) {
        Value body = AgentRuntimeClient::binding_members(record, "launch", cmd);
        if (change) change(body);
        return client_->launch(body, cmd);
    }

    // Matches by prefix rather than equality because snapshot targets carry an instance id and a
    // query after the route. The result covers the whole test so far, so callers that loop over
    // cases must compare against an earlier count.
    std::vector<Seen> seen_to(const std::string& prefix) const {
        std::vector<Seen> out;
        for (auto& s : facade_.seen())
            if (s.target.starts_with(prefix)) out.push_back(s);
        return out;
    }

    // Passing an empty script brings back the default numbered receipts.
    void answer_launches(FakeTesseryFacade::Script script) {
        std::lock_guard lock(mu_);
        launch_answer_ = std::move(script);
    }
    void answer_snapshots(FakeTesseryFacade::Script script) {
        std::lock_guard lock(mu_);
        snapshot_answer_ = std::move(script);
    }

    std::mutex mu_;
    int launches_ = 0;
    FakeTesseryFacade::Script launch_answer_;
    FakeTesseryFacade::Script snapshot_answer_;
};

// The refusals come first so that the empty launch list proves they were decided before the facade
// was asked; the one good launch is then the only request to inspect.
TEST_F(AgentRuntimeLaunch, SendsTheVerifiedBundleOnceAndRecordsTheRun) {
    const Value record = bind("dev-a");
    const std::string key = text_member(record, "planKey");
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
        int status;
        std::string code;
        std::string message;
    };
    // Generation 0 fails as a malformed request with 400, while a well-formed body that disagrees
    // with the plan gets 409. The two conflicts carry different codes: a changed device reads as a
    // stale generation, a changed app as a broken binding.
    const Case refused[] = {
        {"generation 0", [](Value& b) { b.set("runtimeGeneration", 0u); }, 400, "AGENT_RUNTIME_LAUNCH_REQUEST_INVALID",
         "launch requires exact immutable plan refs and command idempotency"},
        {"another device", [](Value& b) { b.set("deviceId", "dev-z"); }, 409, "AGENT_RUNTIME_GENERATION_STALE",
         "launch does not match the current Task Runtime generation"},
        {"another app", [](Value& b) { b.set("appId", "app-z"); }, 409, "AGENT_RUNTIME_PLAN_BINDING_MISMATCH",
         "launch attempted to change an immutable Task Runtime plan binding"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // All three refusals share one command id yet each must give its own code, so an earlier
        // refusal may not be replayed for a later body.
        auto reply = launch(record, "launch-0", c.change);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply_code(reply), c.code);
        EXPECT_EQ(reply_message(reply), c.message);
    }
    EXPECT_TRUE(seen_to("/api/rovoze/runtime/launch").empty());

    auto reply = launch(record, "launch-1");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const auto sent = seen_to("/api/rovoze/runtime/launch");
    ASSERT_EQ(sent.size(), 1u);
    const Value body = json_of(sent[0].body);
    std::vector<std::string> names;
    for (const auto& [name, _] : body.as_object()) names.push_back(name);
    // The comparison is exact, so an extra member fails as surely as a missing one. The device id
    // and the runtime generation, which the service checks, are not passed on.
    EXPECT_EQ(names, (std::vector<std::string>{"appId", "bundleBase64", "bundleSha256", "commandId", "execDigest",
                                               "flowRef", "permissionDigest", "planDigest", "version", "workspaceRoot",
                                               "workspaceRootDigest"}));
    // The five bytes of the bound bundle become eight base64 characters, the last being padding.
    EXPECT_EQ(text_member(body, "bundleBase64"), "aGVsbG8=");
    EXPECT_EQ(text_member(body, "workspaceRoot"), text_member(record, "workspaceRoot"));
    const Value result = json_of(reply.body);
    EXPECT_EQ(text_member(result, "instanceId"), "i1");
    EXPECT_EQ(text_member(result, "runId"), "r1");
    const Value stored = client_->plan_record(key);
    EXPECT_EQ(text_member(stored, "instanceId"), "i1");
    EXPECT_EQ(text_member(stored, "runId"), "r1");
    EXPECT_EQ(text_member(stored, "status"), "running");
    // A completed launch must remove both pending members; if they stayed, the record would still
    // look like one with an open intent.
    EXPECT_EQ(stored.find("pendingOperation"), nullptr);
    EXPECT_EQ(stored.find("pendingCommandId"), nullptr);
}

// Covers both ways a launch intent can occupy a plan: an answer that settles nothing, and a launch
// still in flight.
TEST_F(AgentRuntimeLaunch, AnUndeterminedLaunchStaysPendingAndBlocksThePlan) {
    const Value record = bind("dev-a");
    // A 200 with an empty object is no receipt, so the service can't tell whether a run was
    // started. It must report the outcome as indeterminate and keep the intent instead of treating
    // the launch as failed.
    answer_launches([](const Seen&) { return Answer{200, "{}"}; });
    auto unknown = launch(record, "launch-1");
    EXPECT_EQ(unknown.status, 502) << unknown.body;
    EXPECT_EQ(reply_code(unknown), "AGENT_RUNTIME_RESULT_UNKNOWN");
    EXPECT_EQ(unknown.header("x-lw-capability-outcome"), "indeterminate");
    const Value pending = client_->plan_record(text_member(record, "planKey"));
    EXPECT_EQ(text_member(pending, "pendingOperation"), "launch");
    EXPECT_EQ(text_member(pending, "pendingCommandId"), "launch-1");
    // Repeating the same command id is blocked just like a new one, and the count of one below
    // shows that neither was sent again, which could have started a second run.
    for (const char* cmd : {"launch-1", "launch-2"}) {
        auto blocked = launch(record, cmd);
        EXPECT_EQ(blocked.status, 409) << blocked.body;
        EXPECT_EQ(reply_code(blocked), "AGENT_RUNTIME_RUN_ACTIVE");
        EXPECT_EQ(reply_message(blocked), "a live Run already occupies this Task Runtime plan");
    }
    EXPECT_EQ(seen_to("/api/rovoze/runtime/launch").size(), 1u);

    // Two launches of another plan at once: the first is held at the facade, the second finds the
    // plan occupied by its intent.
    const Value other = bind("dev-b");
    // Back to the default receipts, so the held launch succeeds once it is released.
    answer_launches({});
    facade_.hold();
    auto first = std::async(std::launch::async, [&] { return launch(other, "launch-3"); });
    // Waiting until the facade holds the first request fixes the order; without it the second
    // launch could arrive first and take the plan.
    ASSERT_TRUE(fdn::test::eventually([&] { return facade_.held() == 1; }));
    auto second = launch(other, "launch-4");
    // The release has to come before first.get(), which waits for a reply the facade is still
    // holding back.
    facade_.release();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(reply_code(second), "AGENT_RUNTIME_RUN_ACTIVE");
    // One request for dev-a and one for dev-b; the three blocked launches added none.
    EXPECT_EQ(seen_to("/api/rovoze/runtime/launch").size(), 2u);
}

// Each case launches once, scripts what the facade says about that run, and launches again. Only
// an exact receipt for the same instance and run with an ended status lets the second launch
// through; every other answer leaves the record untouched.
TEST_F(AgentRuntimeLaunch, AnEndedRunFreesThePlanOnlyOnItsExactSnapshot) {
    struct Case {
        const char* what;
        std::function<Answer(const Seen&)> snapshot;
        bool launches;
    };
    // Declared before the table because a script captures it by reference and runs later, inside
    // the loop.
    const Value graph = json_of(R"({"nodes":[]})");
    const Case cases[] = {
        {"succeeded", [&](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r1", "succeeded", graph)); }, true},
        {"running", [](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r1", "running")); }, false},
        {"facade unavailable", [](const Seen&) { return Answer{503, "{}"}; }, false},
        {"succeeded for another run",
         [](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r9", "succeeded")); }, false},
        {"inexact",
         [](const Seen& s) {
             Value e = snapshot_receipt(s.target, "i1", "r1", "succeeded");
             // The rest of the receipt reports the right run as succeeded; only the digest no
             // longer fits, and that alone must keep the plan occupied.
             e.set("graphDigest", std::string(64, 'a'));
             return json_answer(200, e);
         },
         false},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value record = bind("dev-" + std::to_string(++device));
        const std::string key = text_member(record, "planKey");
        {
            // The scripted snapshots name i1 and r1, so the counter restarts for each device.
            // Without this the second case would launch as i2 and its snapshots would fail for the
            // wrong reason.
            std::lock_guard lock(mu_);
            launches_ = 0;
        }
        ASSERT_EQ(launch(record, "first-" + std::to_string(device)).status, 200);
        // Kept to show later that a refused launch leaves the whole record as it was, not just its
        // status.
        const Value running = client_->plan_record(key);
        answer_snapshots(c.snapshot);
        // What the disk says when the second launch reaches the facade: the ended run's status.
        std::string status_at_launch;
        answer_launches([&](const Seen& s) {
            status_at_launch = text_member(client_->plan_record(key), "status");
            return json_answer(200, launch_receipt(s.body, "i2", "r2"));
        });
        // Requests add up over the cases, so the check is relative: in the first case the count
        // goes from 1 to 2, in the second it stays at 3.
        const std::size_t before = seen_to("/api/rovoze/runtime/launch").size();
        auto reply = launch(record, "second-" + std::to_string(device));
        // The script refers to locals of this iteration, so it must be gone before the next one
        // makes its first launch. That launch also needs the default receipt.
        answer_launches({});
        const auto asked = seen_to("/api/rovoze/runtime/instances/i1/snapshot?");
        ASSERT_FALSE(asked.empty());
        // Every case uses instance i1, so the plan key inside the command id is what ties the
        // latest request to this plan.
        EXPECT_TRUE(asked.back().target.ends_with("&commandId=cmd_occupancy_" + key)) << asked.back().target;
        if (c.launches) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(seen_to("/api/rovoze/runtime/launch").size(), before + 1);
            EXPECT_EQ(status_at_launch, "succeeded");
        } else {
            EXPECT_EQ(reply.status, 409) << reply.body;
            EXPECT_EQ(reply_code(reply), "AGENT_RUNTIME_RUN_ACTIVE");
            EXPECT_EQ(client_->plan_record(key), running);
            EXPECT_EQ(seen_to("/api/rovoze/runtime/launch").size(), before);
        }
    }
}

// The bundle is checked again at launch, not only when the plan is bound. A refusal here must come
// before the facade is asked and must leave no pending intent behind.
TEST_F(AgentRuntimeLaunch, TheBundleFileMustStillBeTheBoundOne) {
    struct Case {
        const char* what;
        std::function<void(const std::string& file)> change;
        int status;
        std::string code;
    };
    // The changed file has the same length as the bound one and differs in one letter's case, so
    // comparing sizes would not notice it; the digest does.
    const Case cases[] = {
        {"deleted", [](const std::string& f) { std::filesystem::remove(f); }, 410, "AGENT_RUNTIME_BUNDLE_GONE"},
        {"changed", [](const std::string& f) { write_file(f, "hellO"); }, 409, "AGENT_RUNTIME_BUNDLE_DIGEST_MISMATCH"},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value record = bind("dev-" + std::to_string(++device));
        c.change(client_->service().state_root() + "/state/rovoze-agent-runtime/" + text_member(record, "bundleFile"));
        auto reply = launch(record, "launch-" + std::to_string(device));
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply_code(reply), c.code);
        EXPECT_EQ(client_->plan_record(text_member(record, "planKey")).find("pendingOperation"), nullptr);
    }
    EXPECT_TRUE(seen_to("/api/rovoze/runtime/launch").empty());
}

// The three issuer members are optional as a group. A case with an empty code is expected to
// launch, and the others must fail with 400 and their exact message.
TEST_F(AgentRuntimeLaunch, AdaptiveDagIssuerMembersAreCheckedAndSentTogether) {
    const std::string token = "adag_" + std::string(40, 'x');  // 45 bytes
    // Expiry times are worked out when the table is built, not when a case launches, so the time
    // spent on earlier cases comes off each margin.
    const auto in = [](int seconds) { return fdn::utc_offset_rfc3339(fdn::now() + std::chrono::seconds(seconds)); };
    struct Case {
        const char* what;
        std::optional<std::string> capability, expires, origin;
        std::string code;     // empty: launched
        std::string message;  // or the origin sent
    };
    const std::string together = "adaptive DAG runtime issuer fields must be supplied together";
    const std::string envelope = "adaptive DAG runtime issuer binding has an invalid or expired envelope";
    // Plain http is refused for an ordinary host but accepted for loopback, where the origin is
    // sent on in its short form, without port 80 and the trailing slash.
    const Case cases[] = {
        {"two of three", token, in(600), std::nullopt, "ADAPTIVE_DAG_RUNTIME_ISSUER_INVALID", together},
        {"not a URL", token, in(600), "not a url", "ADAPTIVE_DAG_RUNTIME_ORIGIN_INVALID", "adaptive DAG runtime origin is invalid"},
        {"plain http elsewhere", token, in(600), "http://example.com", "ADAPTIVE_DAG_RUNTIME_ISSUER_INVALID", envelope},
        {"a 44-byte token", token.substr(1), in(600), "https://example.com", "ADAPTIVE_DAG_RUNTIME_ISSUER_INVALID", envelope},
        {"expired", token, in(-5), "https://example.com", "ADAPTIVE_DAG_RUNTIME_ISSUER_INVALID", envelope},
        {"1,810 s ahead", token, in(1810), "https://example.com", "ADAPTIVE_DAG_RUNTIME_ISSUER_INVALID", envelope},
        {"loopback on the default port", token, in(600), "http://127.0.0.1:80/", "", "http://127.0.0.1"},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value record = bind("dev-" + std::to_string(++device));
        auto reply = launch(record, "launch-" + std::to_string(device), [&](Value& b) {
            // A member left empty in the table is not set at all, which is how the first case
            // sends two of the three.
            if (c.capability) b.set("adaptiveDagRuntimeIssuerCapability", *c.capability);
            if (c.expires) b.set("adaptiveDagRuntimeIssuerExpiresAt", *c.expires);
            if (c.origin) b.set("adaptiveDagOrigin", *c.origin);
        });
        if (c.code.empty()) {
            // Fatal on purpose: back() below needs at least one launch to have been sent.
            ASSERT_EQ(reply.status, 200) << reply.body;
            const Value sent = json_of(seen_to("/api/rovoze/runtime/launch").back().body);
            EXPECT_EQ(text_member(sent, "adaptiveDagOrigin"), c.message);
            EXPECT_EQ(text_member(sent, "adaptiveDagRuntimeIssuerCapability"), token);
            const std::string state_text = read_file(client_->service().state_root() + "/state/rovoze-capability-authority.json");
            // The capability has to reach the facade but must not be written in plain form to the
            // state file.
            EXPECT_EQ(state_text.find(token), std::string::npos);
        } else {
            EXPECT_EQ(reply.status, 400) << reply.body;
            EXPECT_EQ(reply_code(reply), c.code);
            EXPECT_EQ(reply_message(reply), c.message);
        }
    }
}

// Contrasts a definite no, which closes the command and frees the plan, with a receipt that proves
// nothing and so keeps the plan occupied.
TEST_F(AgentRuntimeLaunch, TheExactRejectionClosesTheLaunchAndAnInexactReceiptLeavesItPending) {
    const Value record = bind("dev-a");
    const std::string key = text_member(record, "planKey");
    // The receipt names neither an instance nor a run and gives the status as planned, so the
    // service can be sure that nothing started.
    answer_launches([](const Seen& s) { return json_answer(200, launch_receipt(s.body, std::nullopt, std::nullopt, "planned", false)); });
    auto rejected = launch(record, "launch-1");
    EXPECT_EQ(rejected.status, 409) << rejected.body;
    EXPECT_EQ(reply_code(rejected), "AGENT_RUNTIME_COMMAND_REJECTED");
    const Value after = client_->plan_record(key);
    EXPECT_EQ(text_member(after, "status"), "planned");
    EXPECT_EQ(after.find("pendingOperation"), nullptr);
    // The repeat must return the very same body, and the count of one further down shows it was
    // answered without asking the facade again.
    auto again = launch(record, "launch-1");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, rejected.body);
    const Value other = bind("dev-b");
    // A settled command id belongs to the plan it was used for; reusing it on dev-b is a mismatch,
    // not a replay and not a new launch.
    auto elsewhere = launch(other, "launch-1");
    EXPECT_EQ(elsewhere.status, 409);
    EXPECT_EQ(reply_code(elsewhere), "AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH");
    EXPECT_EQ(seen_to("/api/rovoze/runtime/launch").size(), 1u);

    // This receipt has both ids but no status, so it isn't exact. The rejection had freed the
    // plan, which is why launch-2 gets as far as the facade.
    answer_launches([](const Seen& s) { return json_answer(200, launch_receipt(s.body, "i1", "r1", std::nullopt)); });
    auto unknown = launch(record, "launch-2");
    EXPECT_EQ(unknown.status, 502) << unknown.body;
    EXPECT_EQ(reply_code(unknown), "AGENT_RUNTIME_LAUNCH_RESULT_UNKNOWN");
    EXPECT_EQ(text_member(client_->plan_record(key), "pendingCommandId"), "launch-2");
}

// Refused queries come first and must not reach the facade. The observations after them either
// update the record or, when the answer can't be relied on, leave it exactly as it was.
TEST_F(AgentRuntimeLaunch, SnapshotsBindToTheRecordedRunAndUpdateOnlyWhatTheyObserve) {
    // The version holds a space and a plus sign so that the last check can tell apart how each is
    // encoded.
    Value record = bind("dev-a", "a b+c");
    const std::string key = text_member(record, "planKey");
    ASSERT_EQ(launch(record, "launch-1").status, 200);
    // The copy from bind() predates the launch and lacks the instance and run ids, so it is read
    // again before queries are built from it.
    record = client_->plan_record(key);
    struct Refusal {
        const char* what;
        std::string instance;
        std::function<void(Value&)> change;
        int status;
        std::string code;
    };
    const Refusal refusals[] = {
        {"another instance", "i2", {}, 409, "AGENT_RUNTIME_INSTANCE_MISMATCH"},
        {"another run", "i1", [](Value& q) { q.set("runId", "r0"); }, 409, "AGENT_RUNTIME_RUN_MISMATCH"},
        {"generation 0", "i1", [](Value& q) { q.set("runtimeGeneration", 0u); }, 400, "AGENT_RUNTIME_BINDING_INVALID"},
        {"another app", "i1", [](Value& q) { q.set("appId", "app-z"); }, 409, "AGENT_RUNTIME_BINDING_MISMATCH"},
        {"another flow", "i1", [](Value& q) { q.set("flowRef", "flow-z"); }, 404, "AGENT_RUNTIME_BINDING_UNKNOWN"},
    };
    // The counter runs on through both tables, giving snap-1 to snap-5 for the refusals and snap-6
    // to snap-10 for the observations, so no command id is used twice.
    int n = 0;
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        const std::string cmd = "snap-" + std::to_string(++n);
        Value q = AgentRuntimeClient::snapshot_query(record, cmd);
        if (c.change) c.change(q);
        auto reply = client_->snapshot(c.instance, q, cmd);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply_code(reply), c.code);
    }
    EXPECT_TRUE(seen_to("/api/rovoze/runtime/instances/").empty());

    const Value graph = json_of(R"({"nodes":[{"id":"n1"}]})");
    struct Observation {
        const char* what;
        std::function<Answer(const Seen&)> answer;
        int status;
        std::string stored_status;  // empty: record unchanged
        bool graph_kept;
    };
    // The order matters, since each case starts from the record the previous one left. The first
    // stores a graph, the second must remove it and set the status to unknown, and the last three
    // must change nothing.
    const Observation observations[] = {
        {"running with a graph", [&](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r1", "running", graph)); },
         200, "running", true},
        {"no status and no graph", [](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r1", std::nullopt)); },
         200, "unknown", false},
        {"a wrong graph digest",
         [&](const Seen& s) {
             Value e = snapshot_receipt(s.target, "i1", "r1", "done", graph);
             // A real digest, but of a null graph instead of the one in the receipt, so only
             // comparing it with the graph shows the mismatch.
             e.set("graphDigest", runtime_graph_digest_of(Value()));
             return json_answer(200, e);
         },
         502, "", false},
        {"a failed receipt under 409", [](const Seen& s) { return json_answer(409, snapshot_receipt(s.target, "i1", "r1", "done", {}, false)); },
         502, "", false},
        {"another run", [](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r2", "done")); }, 502, "", false},
    };
    for (const auto& o : observations) {
        SCOPED_TRACE(o.what);
        answer_snapshots(o.answer);
        const Value before = client_->plan_record(key);
        const std::string cmd = "snap-" + std::to_string(++n);
        auto reply = client_->snapshot("i1", AgentRuntimeClient::snapshot_query(record, cmd), cmd);
        EXPECT_EQ(reply.status, o.status) << reply.body;
        const Value after = client_->plan_record(key);
        // An empty stored status marks a case that must fail, and graph_kept is not looked at
        // then.
        if (o.stored_status.empty()) {
            EXPECT_EQ(reply_code(reply), "AGENT_RUNTIME_SNAPSHOT_UNKNOWN");
            EXPECT_EQ(reply.header("x-lw-capability-outcome"), "indeterminate");
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(text_member(after, "status"), o.stored_status);
            EXPECT_EQ(after.find("runtimeGraph") != nullptr, o.graph_kept);
        }
    }
    // The refusals sent nothing, so the first request seen belongs to the first observation.
    const std::string target = seen_to("/api/rovoze/runtime/instances/i1/snapshot?").front().target;
    const std::string query = target.substr(target.find('?') + 1);
    std::vector<std::string> names;
    for (const auto& [name, _] : fdn::http::form_pairs(query)) names.push_back(name);
    // Order counts as well as content here. The device id and the runtime generation are again
    // left out.
    EXPECT_EQ(names, (std::vector<std::string>{"appId", "runId", "flowRef", "version", "planDigest", "execDigest",
                                               "bundleSha256", "workspaceRootDigest", "permissionDigest", "commandId"}));
    // Form encoding turns the space into a plus and the real plus into %2B; left bare, the plus
    // would be read back as a space. The ampersands on both sides pin the whole value.
    EXPECT_NE(query.find("&version=a+b%2Bc&"), std::string::npos) << query;
}

// Uses an instance id with a space and a slash, which would break or split the route if it were
// pasted in unescaped.
TEST_F(AgentRuntimeLaunch, AnInstanceIdIsOnePathSegmentOfTheFacadeRoute) {
    answer_launches([](const Seen& s) { return json_answer(200, launch_receipt(s.body, "i 1/x", "r1")); });
    const Value bound = bind("dev-a");
    ASSERT_EQ(launch(bound, "launch-1").status, 200);
    const Value record = client_->plan_record(text_member(bound, "planKey"));
    // The record keeps the id as the facade gave it; escaping belongs to the request path only.
    ASSERT_EQ(text_member(record, "instanceId"), "i 1/x");
    answer_snapshots([](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i 1/x", "r1", "running")); });
    auto reply = client_->snapshot("i 1/x", AgentRuntimeClient::snapshot_query(record, "snap-1"), "snap-1");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto asked = seen_to("/api/rovoze/runtime/instances/");
    ASSERT_EQ(asked.size(), 1u);
    // In a path the space becomes %20, not the plus used in the query, and the slash becomes %2F
    // so that the id stays a single segment.
    EXPECT_TRUE(asked[0].target.starts_with("/api/rovoze/runtime/instances/i%201%2Fx/snapshot?")) << asked[0].target;
}

}  // namespace
}  // namespace rediru::testing
