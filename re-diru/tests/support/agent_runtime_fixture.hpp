#pragma once
// The frame of the agent-runtime route tests: a temporary folder, a fake facade and a running
// service that reaches it, each test scripting the facade's answers itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "foundation/json.hpp"
#include "support/agent_runtime_client.hpp"
#include "support/fake_tessery_facade.hpp"
#include "support/json_replies.hpp"
#include "support/temp_dir.hpp"

namespace rediru::testing {

// A run graph of one finished task, as the facade reports it.
inline constexpr const char* kGraph = R"({"nodes":[{"id":"n1","title":"T","type":"task","status":"done"}]})";

// A facade answer whose body is `v`, compact.
FakeTesseryFacade::Answer json_answer(int status, const fdn::json::Value& v);

class AgentRuntimeServiceTest : public ::testing::Test {
protected:
    // Starts the service with the facade's origin in LW_ROVOZE_RUNTIME_TESSERY_URL, `env` applied
    // over it; a fatal failure when it does not start.
    void start(const EnvChanges& env = {});
    // A plan bound for `device` and, when asked, launched: its stored record (a failure, and null,
    // when either command does not go through).
    fdn::json::Value plan_for(const std::string& device, bool launch = true);

    fdn::test::TempDir tmp_;
    FakeTesseryFacade facade_;
    std::optional<AgentRuntimeClient> client_;
};

}  // namespace rediru::testing
