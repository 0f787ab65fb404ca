/*
 * Starts the client against the fake facade and binds plans for the tests; start has to run before
 * plan_for, which uses the client it makes.
 */
#include "support/agent_runtime_fixture.hpp"

namespace rediru::testing {

FakeTesseryFacade::Answer json_answer(int status, const fdn::json::Value& v) {
    return FakeTesseryFacade::Answer{status, fdn::json::to_compact(v)};
}

void AgentRuntimeServiceTest::start(const EnvChanges& env) {
    EnvChanges all{{"LW_ROVOZE_RUNTIME_TESSERY_URL", facade_.origin()}};
    for (const auto& [name, value] : env) all[name] = value;
    client_.emplace(tmp_, all);
    // A fatal failure returns from start alone, not from the test that called it.
    ASSERT_TRUE(client_->started()) << client_->service().stderr_text();
}

fdn::json::Value AgentRuntimeServiceTest::plan_for(const std::string& device, bool launch) {
    fdn::json::Value record = client_->bound_plan(device, launch);
    EXPECT_FALSE(record.is_null());
    return record;
}

}  // namespace rediru::testing
