// Settling undetermined commands through the receipt route of the running service: commands left
// pending through their own routes, a fake facade that keeps the honest terminal receipt of every
// command it received and answers receipt queries from it, and the settlement each query makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "foundation/http_server.hpp"
#include "support/agent_runtime_fixture.hpp"
#include "support/runtime_receipts.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;
using Answer = FakeTesseryFacade::Answer;
using Fault = FakeTesseryFacade::Fault;
using Seen = FakeTesseryFacade::Seen;

// What the command request asks: its operation word and command id.
std::pair<std::string, std::string> command_of(const Seen& seen) {
    // Takes the text after the last slash: "/api/rovoze/runtime/plan" gives "plan". This fits
    // command requests only, whose target has no query and whose body is JSON.
    const std::string op = seen.target.substr(seen.target.rfind('/') + 1);
    return {op, text_member(json_of(seen.body), "commandId")};
}

// The facade here behaves like a runtime that did the work even when its answer is lost. Each
// command's honest receipt is stored first and only then is a fault applied, so a later receipt
// query can find the truth. The tests switch faults, overrides and the pending mark on and off
// between requests.
class AgentRuntimeReceipt : public AgentRuntimeServiceTest {
protected:
    // The script is in place before the service starts, so no request can meet the facade without
    // it.
    void SetUp() override {
        facade_.answer_with([this](const Seen& seen) { return answer(seen); });
        start();
    }

    // The runtime's honest terminal receipt of a command it received.
    Value honest(const Seen& seen, const std::string& op) {
        const Value graph = json_of(kGraph);
        if (op == "plan") return plan_receipt(seen.body);
        if (op == "launch") return launch_receipt(seen.body, "i1", "r1", "running", true, graph);
        // Each operation differs in the member its settlement must carry over: rerun gets a new
        // run id, pause a new status, node-result a detail of the node.
        CommandAnswer a{.graph = graph};
        if (op == "rerun") a.run_id = "r-fresh";
        if (op == "pause") a.status = "paused";
        if (op == "node-result") a.node_detail = json_of(
            R"({"schemaVersion":"lw-agent.rovoze-runtime-node-detail.v1","runId":"r1","nodeId":"n1","title":"T",)"
            R"("type":"task","status":"done","durationMs":null,"live":false,"inputs":{"available":false,"fieldCount":0},)"
            R"("outputs":{"available":false,"fieldCount":0},"artifacts":{"count":0},"review":{"present":false,"status":null},)"
            R"("error":{"present":false,"code":null}})");
        return command_receipt(seen.target, seen.body, a);
    }

    // Runs while the facade serves a request, possibly several at once. Receipt and snapshot
    // queries are sorted out first, because command_of() would take their target and body for a
    // command.
    Answer answer(const Seen& seen) {
        std::lock_guard lock(mu_);
        if (seen.target.find("/receipt?") != std::string::npos) {
            // For "/api/rovoze/runtime/commands/plan-1/receipt?operation=plan" the rest is
            // "plan-1/receipt?operation=plan", the id is "plan-1" and the operation is the value
            // of the first query pair, "plan".
            const std::string rest = seen.target.substr(std::string("/api/rovoze/runtime/commands/").size());
            const std::string id = fdn::http::form_decode(rest.substr(0, rest.find('/')));
            const std::string op = fdn::http::form_pairs(rest.substr(rest.find('?') + 1)).at(0).second;
            // The override gets the honest receipt to edit. For a command never received, the
            // lookup creates an empty value instead of failing.
            if (receipt_override_) return receipt_override_(recorded_[{op, id}]);
            // Pending shows in the status only: 202 comes with the same finished receipt, so the
            // service must not settle on the body alone.
            return Answer{pending_ ? 202 : 200, fdn::json::to_compact(recorded_[{op, id}])};
        }
        if (seen.target.find("/snapshot?") != std::string::npos) return Answer{503, "{}"};
        const auto [op, id] = command_of(seen);
        // Stored before the fault is looked at. In the other order a faulted command would leave
        // no receipt, and none of the pending commands could be settled.
        recorded_[{op, id}] = honest(seen, op);
        if (command_fault_) return *command_fault_;
        return Answer{200, fdn::json::to_compact(recorded_[{op, id}])};
    }

    // Takes the lock because the script may be running for another request. The fault stays until
    // nullopt lifts it.
    void fault_commands(std::optional<Answer> fault) {
        std::lock_guard lock(mu_);
        command_fault_ = std::move(fault);
    }
    // An empty function brings back the honest receipts.
    void override_receipts(std::function<Answer(const Value& honest)> f) {
        std::lock_guard lock(mu_);
        receipt_override_ = std::move(f);
    }
    void mark_pending(bool pending) {
        std::lock_guard lock(mu_);
        pending_ = pending;
    }

    static Value command_body(const Value& record, const std::string& op, const std::string& cmd) {
        return AgentRuntimeClient::command_body(record, op, cmd);
    }

    // Plan and launch have routes of their own; everything else goes to an instance. "i1" is the
    // instance id that honest() puts into every launch receipt.
    HttpReply send(const std::string& op, const Value& body, const std::string& cmd) {
        if (op == "launch") return client_->launch(body, cmd);
        if (op == "plan") return client_->plan(body, cmd);
        return client_->instance_command("i1", op, body, cmd);
    }

    // Counts how often a command really reached the facade. Only POST bodies are parsed, since a
    // query has no command in its body.
    std::size_t requests_for(const std::string& op, const std::string& cmd) const {
        std::size_t n = 0;
        for (const auto& s : facade_.seen())
            if (s.method == "POST" && command_of(s) == std::pair<std::string, std::string>{op, cmd}) ++n;
        return n;
    }
    // Adds true as 1 and false as 0.
    std::size_t receipt_requests() const {
        std::size_t n = 0;
        for (const auto& s : facade_.seen()) n += s.target.find("/receipt?") != std::string::npos;
        return n;
    }

    // Guards the four members below, which the tests and the facade's script share.
    std::mutex mu_;
    // Keyed by operation and command id, the same pair a receipt query names.
    std::map<std::pair<std::string, std::string>, Value> recorded_;
    std::optional<Answer> command_fault_;
    std::function<Answer(const Value&)> receipt_override_;
    bool pending_ = false;
};

// A receipt query is checked before the facade is asked. Each case starts from a query that fits
// the plan and spoils one member.
TEST_F(AgentRuntimeReceipt, RefusesQueriesThatDoNotNameOneExactCommand) {
    const Value p = plan_for("dev-a");
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"operation Launch", [](Value& q) { q.set("operation", "Launch"); }, 403, "AGENT_RUNTIME_RECEIPT_QUERY_INVALID"},
        {"operation node_result", [](Value& q) { q.set("operation", "node_result"); }, 403,
         "AGENT_RUNTIME_RECEIPT_QUERY_INVALID"},
        {"a plan query naming an app", [](Value& q) { q.set("operation", "plan"); }, 400,
         "AGENT_RUNTIME_PLAN_RECEIPT_QUERY_INVALID"},
        {"generation 0", [](Value& q) { q.set("runtimeGeneration", 0u); }, 400, "AGENT_RUNTIME_RECEIPT_QUERY_BINDING_INVALID"},
        {"an upper-case digest",
         [](Value& q) {
             // Changes one character and keeps the length, so the refusal is about the letter's
             // case.
             std::string d = text_member(q, "planDigest");
             d[0] = 'A';
             q.set("planDigest", d);
         },
         400, "AGENT_RUNTIME_RECEIPT_QUERY_BINDING_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value q = AgentRuntimeClient::receipt_query(p, "launch");
        c.change(q);
        auto reply = client_->receipt("launch-dev-a", q);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply_code(reply), c.code);
    }
    // An unknown member is refused earlier than the cases above, while the query string is being
    // read. The reply is plain text there, so the test looks at how the body begins and not at a
    // code.
    Value unknown = AgentRuntimeClient::receipt_query(p, "launch");
    unknown.set("extra", "x");
    auto reply = client_->receipt("launch-dev-a", unknown);
    EXPECT_EQ(reply.status, 400);
    EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    // plan_for() did send commands to the facade, so only receipt queries are counted here.
    EXPECT_EQ(receipt_requests(), 0u);
}

// The plan's answer was useless, but the facade holds the honest receipt. One query turns the
// intent into a plan record with its bundle, and the plan itself is not sent again.
TEST_F(AgentRuntimeReceipt, APlanLeftPendingIsBoundFromItsReceiptOnce) {
    Value body = client_->plan_body("plan-1");
    // The facade still records the receipt; only the reply to the service is replaced.
    fault_commands(Answer{200, "{}"});
    ASSERT_EQ(client_->plan(body, "plan-1").status, 502);
    fault_commands(std::nullopt);
    const Value query = AgentRuntimeClient::plan_receipt_query(body);
    // The same inputs under another command id: an intent exists, but it belongs to plan-1, hence
    // "mismatch" and not "unknown".
    auto other = client_->receipt("plan-2", query);
    EXPECT_EQ(reply_code(other), "AGENT_RUNTIME_PLAN_INTENT_MISMATCH");
    auto settled = client_->receipt("plan-1", query);
    ASSERT_EQ(settled.status, 200) << settled.body;
    const Value state = client_->state();
    EXPECT_EQ(state.find("runtimePlanIntents")->as_object().size(), 0u);
    ASSERT_EQ(state.find("runtimePlans")->as_object().size(), 1u);
    const std::string key = state.find("runtimePlans")->as_object().begin()->first;
    EXPECT_TRUE(std::filesystem::exists(client_->service().state_root() + "/state/rovoze-agent-runtime/bundles/" + key + ".zuzod"));
    EXPECT_EQ(requests_for("plan", "plan-1"), 1u);
    // Only the query for plan-1 got through; the one for plan-2 was refused from the state.
    EXPECT_EQ(receipt_requests(), 1u);
    EXPECT_TRUE(facade_.seen().back().target.ends_with("/commands/plan-1/receipt?operation=plan")) << facade_.seen().back().target;

    // No plan was ever sent for generation 5, so there is no intent to compare with and the code
    // is "unknown".
    Value nothing = client_->plan_body("plan-3", 5);
    EXPECT_EQ(reply_code(client_->receipt("plan-3", AgentRuntimeClient::plan_receipt_query(nothing))),
              "AGENT_RUNTIME_PLAN_INTENT_UNKNOWN");
}

// Three answers settle nothing and must leave the intent as it was: one still pending, one of the
// wrong shape, one with a digest that does not fit. An exact rejection then ends the command for
// good.
TEST_F(AgentRuntimeReceipt, APlanReceiptThatIsNotFinalLeavesTheIntentAndARejectionIsFinal) {
    Value body = client_->plan_body("plan-1");
    fault_commands(Answer{200, "{}"});
    ASSERT_EQ(client_->plan(body, "plan-1").status, 502);
    fault_commands(std::nullopt);
    const Value query = AgentRuntimeClient::plan_receipt_query(body);
    mark_pending(true);
    auto pending = client_->receipt("plan-1", query);
    EXPECT_EQ(reply_code(pending), "AGENT_RUNTIME_PLAN_COMMAND_PENDING");
    EXPECT_EQ(reply_message(pending), "Tessery still reports the exact plan command as pending; do not re-POST");
    mark_pending(false);
    override_receipts([](const Value&) { return Answer{200, R"({"ok":true})"}; });
    EXPECT_EQ(reply_code(client_->receipt("plan-1", query)), "AGENT_RUNTIME_RESULT_UNKNOWN");
    override_receipts([](const Value& honest) {
        Value e = honest;
        e.set("graphDigest", std::string(64, 'b'));
        return Answer{200, fdn::json::to_compact(e)};
    });
    EXPECT_EQ(reply_code(client_->receipt("plan-1", query)), "AGENT_RUNTIME_PLAN_COMMAND_STILL_UNKNOWN");
    // Checked after all three, so none of them may have removed the intent.
    EXPECT_EQ(client_->state().find("runtimePlanIntents")->as_object().size(), 1u);

    // Built from the original plan body, because a rejection must be bound to the same request as
    // the receipt it stands for.
    override_receipts([&](const Value&) {
        return Answer{409, fdn::json::to_compact(plan_receipt(fdn::json::to_compact(body), PlanAnswer{.completed = false}))};
    });
    auto rejected = client_->receipt("plan-1", query);
    EXPECT_EQ(rejected.status, 409) << rejected.body;
    EXPECT_EQ(reply_code(rejected), "AGENT_RUNTIME_COMMAND_REJECTED");
    const Value state = client_->state();
    EXPECT_EQ(state.find("runtimePlanIntents")->as_object().size(), 0u);
    EXPECT_EQ(state.find("runtimeCommandTombstones")->as_object().size(), 1u);
    const std::size_t asked = receipt_requests();
    // Both repeats give the first reply byte for byte. The count taken before the loop shows that
    // they came from the tombstone.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(client_->receipt("plan-1", query).body, rejected.body);
    EXPECT_EQ(receipt_requests(), asked);
}

// The launch stays pending on the plan record itself, in pendingOperation and pendingCommandId,
// and only a complete receipt for that command clears them.
TEST_F(AgentRuntimeReceipt, ALaunchLeftPendingSettlesOnceFromAnExactReceipt) {
    // With false the plan is made but not launched, so that the launch can be the command left
    // open.
    const Value p = plan_for("dev-a", false);
    const std::string key = text_member(p, "planKey");
    fault_commands(Answer{200, "", Fault::close_before_head});
    ASSERT_EQ(client_->launch(command_body(p, "launch", "l1"), "l1").status, 502);
    fault_commands(std::nullopt);
    const Value query = AgentRuntimeClient::receipt_query(p, "launch");

    override_receipts([](const Value& honest) {
        Value e = honest;
        // A successful launch must name its run. The envelope is sealed again after the edit, so
        // the missing run is the only thing wrong with it.
        e.set("runId", Value());
        return Answer{200, fdn::json::to_compact(sealed_envelope(e))};
    });
    auto no_run = client_->receipt("l1", query);
    EXPECT_EQ(reply_code(no_run), "AGENT_RUNTIME_COMMAND_STILL_UNKNOWN");
    EXPECT_EQ(reply_message(no_run), "Tessery has no exact terminal receipt for this Runtime command");
    // The receipt is complete here, yet status 202 keeps the command pending.
    override_receipts([](const Value& honest) { return Answer{202, fdn::json::to_compact(honest)}; });
    EXPECT_EQ(reply_code(client_->receipt("l1", query)), "AGENT_RUNTIME_COMMAND_PENDING");
    EXPECT_EQ(text_member(client_->plan_record(key), "pendingCommandId"), "l1");

    override_receipts({});
    auto settled = client_->receipt("l1", query);
    ASSERT_EQ(settled.status, 200) << settled.body;
    const Value record = client_->plan_record(key);
    EXPECT_EQ(text_member(record, "instanceId"), "i1");
    EXPECT_EQ(text_member(record, "runId"), "r1");
    EXPECT_EQ(record.find("pendingOperation"), nullptr);
    const std::size_t asked = receipt_requests();
    // Once settled, the record has no pending command to match, so the repeat is refused from the
    // state and the facade is not asked.
    auto again = client_->receipt("l1", query);
    EXPECT_EQ(reply_code(again), "AGENT_RUNTIME_PENDING_COMMAND_MISMATCH");
    EXPECT_EQ(reply_message(again), "receipt query does not name the exact pending Runtime command");
    EXPECT_EQ(receipt_requests(), asked);
}

// Settles a rejected launch, a pause and a rerun in turn on one plan. Each settlement must change
// its own members of the record and free the plan for the next command.
TEST_F(AgentRuntimeReceipt, ARejectedLaunchFreesThePlanAndAPausedOrRerunCommandSettlesItsOwnMembers) {
    const Value p = plan_for("dev-a", false);
    const std::string key = text_member(p, "planKey");
    fault_commands(Answer{200, "{}"});
    ASSERT_EQ(client_->launch(command_body(p, "launch", "l1"), "l1").status, 502);
    fault_commands(std::nullopt);
    // A full rejection: not ok, no instance, no run, a failed status inside, and a new seal made
    // after all these edits.
    override_receipts([&](const Value& honest) {
        Value e = honest;
        e.set("ok", false);
        e.set("instanceId", Value());
        e.set("runId", Value());
        e.find("receipt")->set("status", "failed");
        return Answer{409, fdn::json::to_compact(sealed_envelope(e))};
    });
    EXPECT_EQ(reply_code(client_->receipt("l1", AgentRuntimeClient::receipt_query(p, "launch"))),
              "AGENT_RUNTIME_COMMAND_REJECTED");
    // Back to "planned", which is what lets the second launch, under a new id, go through.
    EXPECT_EQ(text_member(client_->plan_record(key), "status"), "planned");
    override_receipts({});
    ASSERT_EQ(client_->launch(command_body(p, "launch", "l2"), "l2").status, 200);

    // Read again, because the launch has added the instance and run that the next command must
    // name.
    Value record = client_->plan_record(key);
    fault_commands(Answer{200, "{}"});
    ASSERT_EQ(send("pause", command_body(record, "pause", "c1"), "c1").status, 502);
    fault_commands(std::nullopt);
    ASSERT_EQ(client_->receipt("c1", AgentRuntimeClient::receipt_query(record, "pause")).status, 200);
    EXPECT_EQ(text_member(client_->plan_record(key), "status"), "paused");
    // The resume is accepted only because the pause is no longer pending.
    EXPECT_EQ(send("resume", command_body(client_->plan_record(key), "resume", "c2"), "c2").status, 200);
    EXPECT_EQ(requests_for("resume", "c2"), 1u);

    record = client_->plan_record(key);
    fault_commands(Answer{200, "{}"});
    ASSERT_EQ(send("rerun", command_body(record, "rerun", "d1"), "d1").status, 502);
    fault_commands(std::nullopt);
    // A rerun has to bring a new run. This receipt names "r1", the run the record already has, so
    // it cannot prove that the rerun took place.
    override_receipts([](const Value& honest) {
        Value e = honest;
        e.set("runId", "r1");
        return Answer{200, fdn::json::to_compact(sealed_envelope(e))};
    });
    EXPECT_EQ(reply_code(client_->receipt("d1", AgentRuntimeClient::receipt_query(record, "rerun"))),
              "AGENT_RUNTIME_COMMAND_STILL_UNKNOWN");
    // The doubtful receipt left the rerun pending, so the honest one can still settle it.
    EXPECT_EQ(text_member(client_->plan_record(key), "pendingCommandId"), "d1");
    override_receipts({});
    ASSERT_EQ(client_->receipt("d1", AgentRuntimeClient::receipt_query(record, "rerun")).status, 200);
    EXPECT_EQ(text_member(client_->plan_record(key), "runId"), "r-fresh");
}

// Runs every operation through the same course: sent once, answer lost, sent again, settled by
// receipt. The facade must have seen the command exactly once at the end.
TEST_F(AgentRuntimeReceipt, AnUndeterminedCommandIsNeverSentTwice) {
    const std::vector<std::string> operations{"plan", "launch", "stop", "pause", "resume", "rerun", "node-result"};
    int device = 0;
    for (const auto& op : operations) {
        SCOPED_TRACE(op);
        // A device for each operation, so that each one has its own plan and no earlier command
        // gets in the way.
        const std::string dev = "dev-" + std::to_string(++device);
        const std::string cmd = "cmd-" + op;
        Value body;
        Value query;
        std::string key;
        if (op == "plan") {
            body = client_->plan_body(cmd);
            body.set("deviceId", dev);
            query = AgentRuntimeClient::plan_receipt_query(body);
        } else {
            // A launch needs a plan not yet launched; the other commands need a running instance.
            const Value record = plan_for(dev, op != "launch");
            key = text_member(record, "planKey");
            body = command_body(record, op, cmd);
            query = AgentRuntimeClient::receipt_query(record, op);
        }
        fault_commands(Answer{200, "{}"});
        EXPECT_EQ(send(op, body, cmd).status, 502);
        fault_commands(std::nullopt);
        const auto again = send(op, body, cmd);
        // The refusal's code differs between operations, so only success is ruled out. The count
        // after it is the real proof.
        EXPECT_NE(again.status, 200) << again.body;
        EXPECT_EQ(requests_for(op, cmd), 1u);
        auto settled = client_->receipt(cmd, query);
        EXPECT_EQ(settled.status, 200) << settled.body;
        EXPECT_EQ(requests_for(op, cmd), 1u);
    }
}

// Both queries pass the check of the pending command before either has an answer, so the record
// has to be checked again when the answer arrives. One settles the launch, and the other must find
// it gone.
TEST_F(AgentRuntimeReceipt, TwoQueriesAtOnceSettleOnce) {
    const Value p = plan_for("dev-a", false);
    const std::string key = text_member(p, "planKey");
    fault_commands(Answer{200, "{}"});
    ASSERT_EQ(client_->launch(command_body(p, "launch", "l1"), "l1").status, 502);
    fault_commands(std::nullopt);
    const Value query = AgentRuntimeClient::receipt_query(p, "launch");
    // Holding the facade's answers makes the overlap certain instead of a matter of timing.
    facade_.hold();
    auto first = std::async(std::launch::async, [&] { return client_->receipt("l1", query); });
    ASSERT_TRUE(fdn::test::eventually([&] { return facade_.held() == 1; }));
    auto second = std::async(std::launch::async, [&] { return client_->receipt("l1", query); });
    // Both requests have now left the service, so neither was refused from the state.
    ASSERT_TRUE(fdn::test::eventually([&] { return facade_.held() == 2; }));
    facade_.release();
    std::vector<std::string> codes{reply_code(first.get()), reply_code(second.get())};
    // Either query may win, so the codes are sorted. The winner has no error code, and its empty
    // string comes first.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<std::string>{"", "AGENT_RUNTIME_PENDING_COMMAND_MISMATCH"}));
    const Value record = client_->plan_record(key);
    EXPECT_EQ(text_member(record, "runId"), "r1");
    EXPECT_EQ(record.find("pendingOperation"), nullptr);
}

}  // namespace
}  // namespace rediru::testing
