// Stop, pause and resume, rerun and node result on launched plans through the running service: the
// command admitted against the durable binding and the caller's observation, recorded as pending
// before it is sent once, and settled only by the facade's exact receipt.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/agent_runtime_fixture.hpp"
#include "support/runtime_receipts.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;
using Answer = FakeTesseryFacade::Answer;
using Seen = FakeTesseryFacade::Seen;

// Sends commands about launched plans to the service, with a scripted facade behind it, and checks
// the reply, what the facade was sent and the plan record that is left. A test takes a record from
// plan_for, turns it into a body with control_body or debug_body and sends that with command. The
// fixture's default script completes each command; answer_commands and answer_snapshots replace
// parts of it under a mutex that the script takes as well. Bodies are built from the record passed
// in, so a test reads the record again where a command has moved the run.
Value node_detail(const std::string& run_id, const std::string& title = "T") {
    Value d = json_of(R"({"schemaVersion":"lw-agent.rovoze-runtime-node-detail.v1","nodeId":"n1","type":"task",)"
                      R"("status":"done","durationMs":12,"live":false,"inputs":{"available":true,"fieldCount":1},)"
                      R"("outputs":{"available":false,"fieldCount":0},"artifacts":{"count":0},)"
                      R"("review":{"present":false,"status":null},"error":{"present":false,"code":null}})");
    d.set("runId", run_id);
    // The title can be varied because a node result whose title differs from the recorded node's
    // is not taken as an answer; the last test relies on this.
    d.set("title", title);
    return d;
}

// Gives each test a facade that can plan, launch and complete commands, with two replaceable
// scripts for what differs: the answers to commands and to snapshot reads.
class AgentRuntimeControl : public AgentRuntimeServiceTest {
protected:
    void SetUp() override {
        // The targets are tried in order: plan, launch, snapshot, then whatever is left as a
        // command. The script is in place before start() below, so the first request already finds
        // it.
        facade_.answer_with([this](const Seen& seen) {
            const Value graph = json_of(kGraph);
            if (seen.target == "/api/rovoze/runtime/plan") return json_answer(200, plan_receipt(seen.body));
            // A test may swap the two scripts while the facade is answering, so they are read and
            // run under this lock. A script therefore must not call answer_commands or
            // answer_snapshots itself: std::mutex is not recursive.
            std::lock_guard lock(mu_);
            if (seen.target == "/api/rovoze/runtime/launch")
                return json_answer(200, launch_receipt(seen.body, "i1", "r1", "running", true, graph));
            // Without a snapshot script the facade seems to be down for snapshots, so an
            // observation cannot be refreshed unless a test provides for it.
            if (seen.target.find("/snapshot?") != std::string::npos)
                return snapshot_answer_ ? snapshot_answer_(seen) : Answer{503, "{}"};
            // An empty function tests false, so answer_commands({}) brings the default answers
            // below back.
            if (command_answer_) return command_answer_(seen);
            CommandAnswer a{.graph = graph};
            // A completed rerun has to name a new run; one that repeats the old run is left
            // undetermined.
            if (seen.target.ends_with("/rerun")) a.run_id = "r-rerun";
            if (seen.target.ends_with("/pause")) a.status = "paused";
            if (seen.target.ends_with("/node-result")) {
                a.status = "running";
                a.node_detail = node_detail("r1");
            }
            return json_answer(200, command_receipt(seen.target, seen.body, a));
        });
        start();
    }

    static Value control_body(const Value& record, const std::string& operation, const std::string& cmd) {
        return AgentRuntimeClient::command_body(record, operation, cmd);
    }

    // The target is the node that the rerun or node result is about. A test passes another id to
    // name a node the recorded graph does not have.
    static Value debug_body(const Value& record, const std::string& operation, const std::string& cmd,
                            const std::string& target = "n1") {
        return AgentRuntimeClient::command_body(record, operation, cmd, target);
    }

    // The command id is passed beside the body as well as in it, so a test can send a body whose
    // commandId is missing.
    HttpReply command(const std::string& operation, const Value& body, const std::string& cmd,
                      const std::string& instance = "i1") {
        return client_->instance_command(instance, operation, body, cmd);
    }

    // Matching by suffix picks one operation out of all the facade has seen, planning and
    // launching included. Snapshot targets carry a query after the name, so the suffix alone would
    // miss them and they are searched for with the question mark.
    std::vector<Seen> sent(const std::string& suffix) const {
        std::vector<Seen> out;
        for (auto& s : facade_.seen())
            if (s.target.ends_with(suffix) || (suffix == "/snapshot" && s.target.find("/snapshot?") != std::string::npos))
                out.push_back(s);
        return out;
    }

    // Holds for every command from now on, across all plans of the test, until it is replaced or
    // cleared with an empty script.
    void answer_commands(FakeTesseryFacade::Script script) {
        std::lock_guard lock(mu_);
        command_answer_ = std::move(script);
    }
    void answer_snapshots(FakeTesseryFacade::Script script) {
        std::lock_guard lock(mu_);
        snapshot_answer_ = std::move(script);
    }

    // Guards the two scripts below, which the test's thread writes and the facade's answers read.
    std::mutex mu_;
    FakeTesseryFacade::Script command_answer_;
    FakeTesseryFacade::Script snapshot_answer_;
};

TEST_F(AgentRuntimeControl, AdmitsOnlyTheExactCommandOnTheRecordedRun) {
    const Value p = plan_for("dev-a");
    // The false leaves this plan without a launch, so it has no instance or run that a command
    // could match.
    const Value planned_only = plan_for("dev-b", false);
    struct Case {
        const char* what;
        std::string operation;
        Value body;
        std::string cmd;
        int status;
        std::string code;
        std::string message;
    };
    // A pause body that the table sends to the stop operation, so path and schema disagree.
    Value paused_schema = control_body(p, "pause", "c1");
    Value no_command = control_body(p, "stop", "c1");
    // The matching case passes an empty command id too: the two agree, and the command is still
    // refused.
    no_command.as_object().erase("commandId");
    Value other_run = control_body(p, "stop", "c1");
    other_run.set("runId", "r0");
    Value decided = control_body(p, "stop", "c1");
    decided.set("humanDecision", json_of(R"({"ok":true})"));
    const std::string mismatch = "runtime control instance/run does not match the durable binding";
    const Case cases[] = {
        {"a stop with the pause schema", "stop", paused_schema, "c1", 403, "AGENT_RUNTIME_ACTION_MISMATCH",
         "runtime control action or command binding mismatch"},
        {"a stop without commandId", "stop", no_command, "", 403, "AGENT_RUNTIME_ACTION_MISMATCH",
         "runtime control action or command binding mismatch"},
        {"a plan never launched", "stop", control_body(planned_only, "stop", "c1"), "c1", 409,
         "AGENT_RUNTIME_INSTANCE_MISMATCH", mismatch},
        {"another run", "stop", other_run, "c1", 409, "AGENT_RUNTIME_INSTANCE_MISMATCH", mismatch},
        {"a stop with a human decision", "stop", decided, "c1", 400, "AGENT_RUNTIME_HUMAN_DECISION_UNSUPPORTED",
         "a human decision may only accompany a Runtime resume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = command(c.operation, c.body, c.cmd);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_EQ(reply_code(reply), c.code);
        EXPECT_EQ(reply_message(reply), c.message);
    }
    // A refusal at admission must leave no trace: nothing is sent, and no pending operation stays
    // on the plan to block the commands after it.
    EXPECT_TRUE(sent("/stop").empty());
    EXPECT_EQ(client_->plan_record(text_member(p, "planKey")).find("pendingOperation"), nullptr);
    Value null_decision = control_body(p, "stop", "c2");
    // A null decision counts as none. The 200 also shows that the refusals above left this plan
    // open to commands.
    null_decision.set("humanDecision", Value());
    EXPECT_EQ(command("stop", null_decision, "c2").status, 200);
}

TEST_F(AgentRuntimeControl, CommandsUnderALeaseWithAnotherRootAreRefusedBeforeTheFacade) {
    const Value launched = plan_for("dev-a");
    const Value planned_only = plan_for("dev-b", false);
    // Taken only after both plans are recorded, so their bindings still hold the root of the
    // earlier lease.
    ASSERT_TRUE(client_->take_another_lease());
    struct Case {
        const char* what;
        // A function and not a reply, so that nothing is sent while the table is built and the
        // facade's count can be read first.
        std::function<HttpReply()> send;
        std::string message;
    };
    const Case cases[] = {
        {"launch",
         [&] { return client_->launch(AgentRuntimeClient::binding_members(planned_only, "launch", "l1"), "l1"); },
         "the physical Workspace lease changed after planning"},
        {"stop", [&] { return command("stop", control_body(launched, "stop", "c1"), "c1"); },
         "Runtime Workspace lease changed before control"},
        {"node result", [&] { return command("node-result", debug_body(launched, "node-result", "c2"), "c2"); },
         "Runtime Workspace lease changed before debug action"},
    };
    // Counts requests of every kind, the ones from planning and launching included; only the
    // difference matters.
    const std::size_t before = facade_.seen().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = c.send();
        EXPECT_EQ(reply.status, 409) << reply.body;
        EXPECT_EQ(reply_code(reply), "AGENT_RUNTIME_WORKSPACE_BINDING_MISMATCH");
        EXPECT_EQ(reply_message(reply), c.message);
    }
    EXPECT_EQ(facade_.seen().size(), before);
    EXPECT_EQ(client_->plan_record(text_member(launched, "planKey")).find("pendingOperation"), nullptr);
}

TEST_F(AgentRuntimeControl, PauseAndResumeSendTheirExactBodiesAndStoreWhatIsObserved) {
    const Value p = plan_for("dev-a");
    const std::string key = text_member(p, "planKey");
    auto paused = command("pause", control_body(p, "pause", "c1"), "c1");
    ASSERT_EQ(paused.status, 200) << paused.body;
    const auto pauses = sent("/instances/i1/pause");
    ASSERT_EQ(pauses.size(), 1u);
    // The names are compared as a whole list, so a member too many fails just like a missing one.
    // No humanDecision is among them, as it belongs to a resume.
    std::vector<std::string> names;
    const Value body = json_of(pauses[0].body);
    for (const auto& [name, _] : body.as_object()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"appId", "bundleSha256", "commandId", "execDigest", "flowRef",
                                               "instanceId", "permissionDigest", "planDigest", "runId", "version",
                                               "workspaceRootDigest"}));
    EXPECT_EQ(text_member(client_->plan_record(key), "status"), "paused");

    // Built from the record as it was before the pause; the resume is admitted all the same.
    Value resume = control_body(p, "resume", "c2");
    const Value decision = json_of(R"({"approved":[1,{"b":null}],"by":"ann"})");
    resume.set("humanDecision", decision);
    // This receipt reports no status. The resume succeeds, but the record then reads "unknown"
    // instead of keeping "paused" or assuming "running".
    answer_commands([](const Seen& s) {
        return json_answer(200, command_receipt(s.target, s.body, CommandAnswer{.status = std::nullopt, .graph = json_of(kGraph)}));
    });
    EXPECT_EQ(command("resume", resume, "c2").status, 200);
    // The decision must arrive whole, with its nested list and null, so it is compared as compact
    // text.
    EXPECT_EQ(fdn::json::to_compact(*json_of(sent("/resume").at(0).body).find("humanDecision")),
              fdn::json::to_compact(decision));
    EXPECT_EQ(text_member(client_->plan_record(key), "status"), "unknown");
}

TEST_F(AgentRuntimeControl, AnUndeterminedCommandBlocksItsPlanUntilReconciled) {
    const Value p = plan_for("dev-a");
    const std::string key = text_member(p, "planKey");
    // A 200 with an empty object carries no receipt, so it proves neither success nor failure, and
    // the plan stays pending.
    answer_commands([](const Seen&) { return Answer{200, "{}"}; });
    auto unknown = command("pause", control_body(p, "pause", "c1"), "c1");
    EXPECT_EQ(unknown.status, 502);
    EXPECT_EQ(reply_code(unknown), "AGENT_RUNTIME_RESULT_UNKNOWN");
    // A new command and a repeat of the pending one are blocked alike. Sending c1 again could
    // pause twice if the first one did take effect.
    for (const auto& [operation, cmd] : {std::pair<std::string, std::string>{"resume", "c2"}, {"pause", "c1"}}) {
        auto blocked = command(operation, control_body(p, operation, cmd), cmd);
        EXPECT_EQ(blocked.status, 409) << blocked.body;
        EXPECT_EQ(reply_code(blocked), "AGENT_RUNTIME_COMMAND_PENDING");
        EXPECT_EQ(reply_message(blocked), "another Runtime command requires reconciliation first");
    }
    EXPECT_EQ(sent("/pause").size(), 1u);
    EXPECT_TRUE(sent("/resume").empty());

    // Two pauses of another plan at once, the first held at the facade.
    const Value q = plan_for("dev-b");
    // Clears the script set above; otherwise this plan's pause would end undetermined as well.
    answer_commands({});
    facade_.hold();
    // Runs on another thread because command returns only with the reply, which the facade is
    // holding back.
    auto first = std::async(std::launch::async, [&] { return command("pause", control_body(q, "pause", "c3"), "c3"); });
    // Once the facade holds the first pause, the service has recorded it as pending, so the second
    // meets it whatever the threads' timing.
    ASSERT_TRUE(fdn::test::eventually([&] { return facade_.held() == 1; }));
    auto second = command("pause", control_body(q, "pause", "c4"), "c4");
    // Must come before first.get(), which would otherwise wait for a reply that is still held.
    facade_.release();
    EXPECT_EQ(first.get().status, 200);
    EXPECT_EQ(reply_code(second), "AGENT_RUNTIME_COMMAND_PENDING");
    // One for c1 on the first plan and one for c3 on this one; c4 did not get as far as the
    // facade.
    EXPECT_EQ(sent("/pause").size(), 2u);

    // An acceptance that names another run proves nothing.
    const Value r = plan_for("dev-c");
    // The receipt is complete but names r9, while the plan runs r1.
    answer_commands([](const Seen& s) { return json_answer(200, command_receipt(s.target, s.body, {.run_id = "r9"})); });
    auto other = command("stop", control_body(r, "stop", "c5"), "c5");
    EXPECT_EQ(other.status, 502);
    // This code differs from the one above: there the answer held no receipt at all, here it held
    // one that does not fit the command.
    EXPECT_EQ(reply_code(other), "AGENT_RUNTIME_COMMAND_RESULT_UNKNOWN");
    EXPECT_EQ(reply_message(other), "Tessery did not return an exact control receipt; reconcile this command before any retry");
    // The command stays on the record, so this plan is blocked until c5 is reconciled.
    EXPECT_EQ(text_member(client_->plan_record(text_member(r, "planKey")), "pendingCommandId"), "c5");
}

TEST_F(AgentRuntimeControl, TheExactRejectionRestoresTheAdmittedStatusAndAnswersRepeatsFromItsTombstone) {
    const Value p = plan_for("dev-a");
    const std::string key = text_member(p, "planKey");
    // The receipt says that the command was not completed, yet gives "paused" as its status, so
    // the test can tell which status the record takes.
    answer_commands([](const Seen& s) {
        return json_answer(200, command_receipt(s.target, s.body, {.completed = false, .status = "paused"}));
    });
    auto rejected = command("pause", control_body(p, "pause", "c1"), "c1");
    EXPECT_EQ(rejected.status, 409) << rejected.body;
    EXPECT_EQ(reply_code(rejected), "AGENT_RUNTIME_COMMAND_REJECTED");
    const Value after = client_->plan_record(key);
    // Back to the status held when the command was admitted, not the "paused" of the rejection;
    // the pending mark goes with it, which frees the plan.
    EXPECT_EQ(text_member(after, "status"), "running");
    EXPECT_EQ(after.find("pendingOperation"), nullptr);
    // The same id is answered from the stored outcome with an identical body, so a caller that
    // lost the first reply can ask again without a second pause.
    auto again = command("pause", control_body(p, "pause", "c1"), "c1");
    EXPECT_EQ(again.body, rejected.body);
    const Value q = plan_for("dev-b");
    // The id c1 is already bound to the first plan. On another plan it is a mismatch, and the
    // first plan's receipt is not handed out for it.
    auto elsewhere = command("pause", control_body(q, "pause", "c1"), "c1");
    EXPECT_EQ(reply_code(elsewhere), "AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH");
    EXPECT_EQ(sent("/pause").size(), 1u);
}

TEST_F(AgentRuntimeControl, ResultsAndRejectionsRepeatThePlanBindingAndTheReceipt) {
    const Value p = plan_for("dev-a");
    struct Case {
        const char* what;
        std::string operation;
        bool completed;
        int status;
        std::vector<std::string> names;
    };
    // The names are listed in the order of the reply's members. Next to the result, the rejection
    // lacks deviceId, replayed, runtimeGeneration, schema, sourceDigest and workerNodeId, and adds
    // error and runtimeError.
    const Case cases[] = {
        {"a result", "stop", true, 200,
         {"appId", "authority", "bundleSha256", "commandId", "deviceId", "execDigest", "flowRef", "graphDigest",
          "instanceId", "observedAt", "ok", "operation", "permissionDigest", "planDigest", "receipt", "receiptDigest",
          "replayed", "runId", "runtimeGeneration", "runtimeGraph", "schema", "sourceDigest", "status", "version",
          "workerNodeId", "workspaceRootDigest"}},
        {"a rejection", "pause", false, 409,
         {"appId", "authority", "bundleSha256", "commandId", "error", "execDigest", "flowRef", "graphDigest",
          "instanceId", "observedAt", "ok", "operation", "permissionDigest", "planDigest", "receipt", "receiptDigest",
          "runId", "runtimeError", "runtimeGraph", "status", "version", "workspaceRootDigest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both cases act on the same plan, so each needs its own id: c-stop and c-pause. A shared
        // id would meet the first command's stored outcome.
        const std::string cmd = "c-" + c.operation;
        // The script keeps a reference into cases, which lives until the test ends, and is
        // replaced in the next round.
        answer_commands([&c](const Seen& s) {
            const CommandAnswer a{.completed = c.completed, .graph = json_of(kGraph)};
            return json_answer(200, command_receipt(s.target, s.body, a));
        });
        auto reply = command(c.operation, control_body(p, c.operation, cmd), cmd);
        ASSERT_EQ(reply.status, c.status) << reply.body;
        const Value v = json_of(reply.body);
        std::vector<std::string> names;
        for (const auto& [name, value] : v.as_object()) names.push_back(name);
        EXPECT_EQ(names, c.names);
        // These eight members must carry the plan record's own values, so the reply can be tied to
        // its plan without a further read.
        for (const char* name : {"appId", "bundleSha256", "execDigest", "flowRef", "permissionDigest", "planDigest",
                                 "version", "workspaceRootDigest"})
            EXPECT_EQ(text_member(v, name), text_member(p, name)) << name;
        EXPECT_EQ(text_member(v, "commandId"), cmd);
        EXPECT_EQ(text_member(v, "operation"), c.operation);
        // The digest is given twice, beside the receipt and inside it, and the two must agree.
        EXPECT_EQ(text_member(v, "receiptDigest"), text_member(*v.find("receipt"), "receiptDigest"));
        EXPECT_EQ(text_member(v, "runId"), "r1");
        EXPECT_EQ(fdn::json::to_compact(*v.find("runtimeGraph")), fdn::json::to_compact(json_of(kGraph)));
    }
}

TEST_F(AgentRuntimeControl, RerunMovesTheRunAndNodeResultReadsOneNode) {
    const Value p = plan_for("dev-a");
    const std::string key = text_member(p, "planKey");
    auto rerun = command("rerun", debug_body(p, "rerun", "d1"), "d1");
    ASSERT_EQ(rerun.status, 200) << rerun.body;
    const Value rerun_sent = json_of(sent("/rerun").at(0).body);
    // The two debug commands name their node differently towards the facade: a rerun sends stepId
    // with overrides and breakpoints, a node result sends nodeId alone.
    for (const char* name : {"stepId", "overrides", "breakpoints"}) EXPECT_NE(rerun_sent.find(name), nullptr) << name;
    EXPECT_EQ(rerun_sent.find("nodeId"), nullptr);
    // Read again because the rerun has made r-rerun the plan's run; a body built from p would
    // still be based on r1.
    const Value moved = client_->plan_record(key);
    EXPECT_EQ(text_member(moved, "runId"), "r-rerun");

    // The default script answers with a detail of run r1, which is no longer this plan's run, so
    // the detail is given the new one.
    answer_commands([](const Seen& s) {
        return json_answer(200, command_receipt(s.target, s.body,
                                                {.status = "running", .graph = json_of(kGraph), .node_detail = node_detail("r-rerun")}));
    });
    auto node = command("node-result", debug_body(moved, "node-result", "d2"), "d2");
    ASSERT_EQ(node.status, 200) << node.body;
    const Value node_sent = json_of(sent("/node-result").at(0).body);
    EXPECT_NE(node_sent.find("nodeId"), nullptr);
    for (const char* name : {"stepId", "overrides", "breakpoints"}) EXPECT_EQ(node_sent.find(name), nullptr) << name;
    const Value result = json_of(node.body);
    EXPECT_NE(result.find("nodeDetail"), nullptr);
    EXPECT_NE(result.find("detailDigest"), nullptr);
    // A node result only reads: the run stays the one the rerun made.
    const Value after = client_->plan_record(key);
    EXPECT_EQ(text_member(after, "runId"), "r-rerun");
    EXPECT_EQ(text_member(after, "status"), "running");
}

TEST_F(AgentRuntimeControl, AStaleObservationIsAdoptedOnlyFromAFreshExactSnapshot) {
    const Value p = plan_for("dev-a");
    const std::string key = text_member(p, "planKey");
    const Value newer = json_of(R"({"nodes":[{"id":"n1","title":"T","type":"task","status":"done"},{"id":"n2"}]})");
    Value stale = debug_body(p, "rerun", "d1");
    // The body now claims a graph and a status that the service has not recorded for this run.
    stale.set("observedGraphDigest", runtime_graph_digest_of(newer));
    stale.set("observedStatus", "paused");
    // No snapshot script is set yet, so the facade answers 503 and the claim cannot be confirmed.
    // It is refused instead of being believed.
    auto down = command("rerun", stale, "d1");
    EXPECT_EQ(down.status, 409) << down.body;
    EXPECT_EQ(reply_code(down), "AGENT_RUNTIME_OBSERVATION_STALE");
    EXPECT_EQ(reply_message(down), "Runtime debug observation is not the last authenticated snapshot; refresh before acting");

    // The fresh snapshot now reports the very status and graph that the body claims, and only this
    // agreement lets the rerun through.
    answer_snapshots([&](const Seen& s) { return json_answer(200, snapshot_receipt(s.target, "i1", "r1", "paused", newer)); });
    stale.set("commandId", "d2");
    auto adopted = command("rerun", stale, "d2");
    EXPECT_EQ(adopted.status, 200) << adopted.body;
    // Only d2 was sent; the refused d1 did not reach the facade as a rerun.
    EXPECT_EQ(sent("/rerun").size(), 1u);

    // Read before the malformed request, to show that it is refused on its form, without a
    // snapshot being fetched to check it.
    const std::size_t snapshots = sent("/snapshot").size();
    Value upper = debug_body(client_->plan_record(key), "rerun", "d3");
    std::string digest = text_member(upper, "observedGraphDigest");
    // The cast to unsigned char is needed because std::toupper is undefined for negative values.
    // The digest keeps its meaning as hex, but only the lower-case spelling is accepted.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.set("observedGraphDigest", digest);
    EXPECT_EQ(reply_code(command("rerun", upper, "d3", "i1")), "AGENT_RUNTIME_DEBUG_REQUEST_INVALID");
    EXPECT_EQ(sent("/snapshot").size(), snapshots);
    auto unknown_node = command("node-result", debug_body(client_->plan_record(key), "node-result", "d4", "n9"), "d4");
    EXPECT_EQ(reply_code(unknown_node), "AGENT_RUNTIME_NODE_BINDING_MISMATCH");
    Value proto = debug_body(client_->plan_record(key), "rerun", "d5");
    // An override named breakpoints is refused even with an empty list; breakpoints have a member
    // of their own beside overrides.
    proto.set("overrides", json_of(R"({"breakpoints":[]})"));
    EXPECT_EQ(reply_code(command("rerun", proto, "d5")), "AGENT_RUNTIME_RERUN_OVERRIDES_INVALID");
}

TEST_F(AgentRuntimeControl, ADebugCommandLeftPendingIsNeverSentAgain) {
    struct Case {
        const char* what;
        std::string operation;
        FakeTesseryFacade::Script answer;
    };
    // Both answers look like success but do not fit the command: the first leaves the run
    // unchanged where a rerun must give a new one, the second gives title "U" where the node has
    // "T".
    const Case cases[] = {
        {"a rerun answered with the old run", "rerun",
         [](const Seen& s) { return json_answer(200, command_receipt(s.target, s.body, {.graph = json_of(kGraph)})); }},
        {"a node result about a node of another title", "node-result",
         [](const Seen& s) {
             return json_answer(200, command_receipt(s.target, s.body,
                                                     {.graph = json_of(kGraph), .node_detail = node_detail("r1", "U")}));
         }},
    };
    int device = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own device and plan, since the one before stays pending and would
        // block the next command.
        const Value p = plan_for("dev-" + std::to_string(++device));
        answer_commands(c.answer);
        const std::string cmd = "d-" + std::to_string(device);
        auto unknown = command(c.operation, debug_body(p, c.operation, cmd), cmd);
        EXPECT_EQ(unknown.status, 502) << unknown.body;
        EXPECT_EQ(reply_code(unknown), "AGENT_RUNTIME_DEBUG_RESULT_UNKNOWN");
        const std::size_t before = sent("/" + c.operation).size();
        // The same id again. A repeated pause got 409 as pending; a repeated debug command gets
        // 502 and the header marking its outcome as indeterminate. In neither case is it sent
        // again.
        auto again = command(c.operation, debug_body(p, c.operation, cmd), cmd);
        EXPECT_EQ(again.status, 502);
        EXPECT_EQ(reply_code(again), "AGENT_RUNTIME_COMMAND_RECEIPT_REQUIRED");
        EXPECT_EQ(again.header("x-lw-capability-outcome"), "indeterminate");
        EXPECT_EQ(sent("/" + c.operation).size(), before);
        // Repeating the command does not settle it, so the plan still names it as pending.
        EXPECT_EQ(text_member(client_->plan_record(text_member(p, "planKey")), "pendingCommandId"), cmd);
    }
}

}  // namespace
}  // namespace rediru::testing
