// The plan and launch commands of the agent runtime, the service killed at each of their steps
// (the gate's state writes, the command's intent, the facade's answer, its binding): after a restart
// the command has reached the facade at most once, a command left pending is answered from its
// receipt and never sent again, and one that never went out goes through when asked again.
#include <gtest/gtest.h>
#include <signal.h>

#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "support/agent_runtime_client.hpp"
#include "support/fake_tessery_facade.hpp"
#include "support/runtime_receipts.hpp"

namespace {

using namespace rediru::testing;
using fdn::json::Value;
using Answer = FakeTesseryFacade::Answer;
using Seen = FakeTesseryFacade::Seen;

std::pair<std::string, std::string> command_of(const Seen& seen) {
    const std::string op = seen.target.substr(seen.target.rfind('/') + 1);
    auto body = fdn::json::parse_value(seen.body);
    return {op, body ? text_member(*body, "commandId") : std::string()};
}

// A runtime that keeps the receipt of every command it received and answers receipt queries from
// them; of a command it never received it knows nothing (404).
class HonestRuntime {
public:
    HonestRuntime() {
        facade_.answer_with([this](const Seen& seen) { return answer(seen); });
    }
    std::string origin() const { return facade_.origin(); }
    std::size_t sent(const std::string& op, const std::string& cmd) const {
        std::size_t n = 0;
        for (const auto& s : facade_.seen())
            if (s.method == "POST" && command_of(s) == std::pair{op, cmd}) ++n;
        return n;
    }

private:
    Answer answer(const Seen& seen) {
        std::lock_guard lock(mu_);
        if (seen.target.find("/receipt?") != std::string::npos) {
            const std::string rest = seen.target.substr(std::string("/api/rovoze/runtime/commands/").size());
            const std::string id = fdn::http::form_decode(rest.substr(0, rest.find('/')));
            const std::string op = fdn::http::form_pairs(rest.substr(rest.find('?') + 1)).at(0).second;
            auto found = received_.find({op, id});
            if (found == received_.end()) return Answer{404, "{}"};
            return Answer{200, fdn::json::to_compact(found->second)};
        }
        if (seen.method != "POST") return Answer{503, "{}"};
        const auto [op, id] = command_of(seen);
        const Value receipt = op == "plan" ? plan_receipt(seen.body) : launch_receipt(seen.body, "i1", "r1");
        received_[{op, id}] = receipt;
        return Answer{200, fdn::json::to_compact(receipt)};
    }

    FakeTesseryFacade facade_;
    std::mutex mu_;
    std::map<std::pair<std::string, std::string>, Value> received_;
};

std::size_t trace_length(const std::string& path) {
    std::size_t n = 0;
    std::istringstream in(fdn::read_file(path).value_or(""));
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// One command: plan "plan-1", or launch "launch-1" of a plan bound before it.
struct Command {
    std::string op;
    std::string id;
    Value plan;  // the launched plan's record, bound by setup()

    void setup(AgentRuntimeClient& client) {
        if (op == "launch") {
            plan = client.bound_plan("dev-1", false);
            ASSERT_FALSE(plan.is_null());
        }
    }
    HttpReply send(AgentRuntimeClient& client) const {
        if (op == "plan") return client.plan(client.plan_body(id), id);
        return client.launch(AgentRuntimeClient::binding_members(plan, "launch", id), id);
    }
    HttpReply ask_receipt(AgentRuntimeClient& client) const {
        if (op == "plan") return client.receipt(id, AgentRuntimeClient::plan_receipt_query(client.plan_body(id)));
        return client.receipt(id, AgentRuntimeClient::receipt_query(plan, "launch"));
    }
    // What the authority state says of the command: "none", "pending" or "done".
    std::string standing(const AgentRuntimeClient& client) const {
        // No state file yet: nothing was ever written.
        const Value state = std::filesystem::exists(client.service().state_root() +
                                                     "/state/rovoze-capability-authority.json")
                                ? client.state()
                                : Value::object();
        auto members = [&](const char* name) {
            const Value* m = state.find(name);
            return m && m->is_object() ? m->as_object() : Value::object().as_object();
        };
        if (op == "plan") {
            if (!members("runtimePlanIntents").empty()) return "pending";
            return members("runtimePlans").empty() ? "none" : "done";
        }
        for (const auto& [key, record] : members("runtimePlans")) {
            if (text_member(record, "pendingCommandId") == id) return "pending";
            if (text_member(record, "instanceId") == "i1") return "done";
        }
        return "none";
    }
};

void command_killed_at_every_step(Command command) {
    if (!fdn::crash_points_built()) GTEST_SKIP() << "built without LW_CRASH_POINTS";
    std::vector<std::string> steps;
    {
        fdn::test::TempDir tmp;
        HonestRuntime runtime;
        const std::string trace = tmp.path().string() + "/crash-trace.txt";
        AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", runtime.origin()}, {"LW_CRASH_TRACE", trace}});
        ASSERT_TRUE(client.started()) << client.service().stderr_text();
        command.setup(client);
        const std::size_t before = trace_length(trace);
        const HttpReply clean = command.send(client);
        ASSERT_EQ(clean.status, 200) << clean.body;
        std::map<std::string, unsigned> passings;
        std::istringstream in(fdn::read_file(trace).value_or(""));
        std::size_t i = 0;
        for (std::string line; std::getline(in, line); ++i) {
            const unsigned n = ++passings[line];
            if (i >= before) steps.push_back(line + ":" + std::to_string(n));
        }
    }
    ASSERT_FALSE(steps.empty());
    for (const std::string& step : steps) {
        SCOPED_TRACE("killed at " + step);
        fdn::test::TempDir tmp;
        HonestRuntime runtime;
        AgentRuntimeClient client(tmp, {{"LW_ROVOZE_RUNTIME_TESSERY_URL", runtime.origin()}, {"LW_CRASH_AT", step}});
        ASSERT_TRUE(client.started()) << client.service().stderr_text();
        command.setup(client);
        // The client gives up by throwing when the service dies while it fetches its challenge.
        HttpReply killed;
        try {
            killed = command.send(client);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(killed.status, 0) << killed.body;
        ASSERT_EQ(client.service().wait_exit(), 128 + SIGKILL);
        ASSERT_TRUE(client.restart({{"LW_CRASH_AT", std::nullopt}})) << client.service().stderr_text();

        const std::size_t sent = runtime.sent(command.op, command.id);
        const std::string standing = command.standing(client);
        // Nothing reaches the facade without a durable intent.
        if (standing == "none") {
            EXPECT_EQ(sent, 0u);
        }
        const HttpReply again = command.send(client);
        if (standing == "none") {
            EXPECT_EQ(again.status, 200) << again.body;
            EXPECT_EQ(command.standing(client), "done");
        } else {
            EXPECT_NE(again.status, 200) << again.body;
            EXPECT_EQ(runtime.sent(command.op, command.id), sent) << "sent again";
        }
        if (standing == "pending") {
            const HttpReply settled = command.ask_receipt(client);
            EXPECT_EQ(settled.status == 200, sent == 1) << settled.body;
            EXPECT_EQ(command.standing(client), sent == 1 ? "done" : "pending");
        }
        EXPECT_LE(runtime.sent(command.op, command.id), 1u);
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST(AgentRuntimeCrashSteps, APlanCommandReachesTheFacadeAtMostOnce) { command_killed_at_every_step({"plan", "plan-1", {}}); }

TEST(AgentRuntimeCrashSteps, ALaunchCommandReachesTheFacadeAtMostOnce) {
    command_killed_at_every_step({"launch", "launch-1", {}});
}

}  // namespace
