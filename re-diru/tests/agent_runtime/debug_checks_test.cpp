// A rerun's overrides and breakpoints against their bounds and the bound graph.
#include <gtest/gtest.h>

#include "agent_runtime/debug_checks.hpp"

namespace rediru::testing {
namespace {

using fdn::json::Value;
namespace cap = capability;

// Wraps the number 1 in one object per level: nested(2) is {"a":{"a":1}}. The innermost number is
// not counted as a level.
Value nested(int levels) {
    std::string text = "1";
    for (int i = 0; i < levels; ++i) text = R"({"a":)" + text + "}";
    return fdn::json::parse(text).value();
}

// array_of(3) is {"list":[0,0,0]}. The array sits inside an object because overrides that are
// themselves an array are refused whatever their length.
Value array_of(std::size_t n) {
    std::string text = R"({"list":[)";
    for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "0" : ",0";
    return fdn::json::parse(text + "]}").value();
}

TEST(DebugChecks, RerunOverridesAndBreakpoints) {
    // The third node's id is a number, so the lookup has to cope with ids that are not text; "n1"
    // and "n2" are the ids a breakpoint can name.
    const Value graph = fdn::json::parse(R"({"nodes":[{"id":"n1"},{"id":"n2"},{"id":7}]})").value();
    std::vector<std::string> many;
    // All 201 entries are the same known id, yet the expected status is 400 and not the 409 of a
    // repeat, so the count must be checked before repeats.
    for (int i = 0; i < 201; ++i) many.push_back("n1");
    struct Case {
        const char* what;
        // An absent value and a JSON null are different cases: the first is refused with the code
        // for an invalid debug request, the second with the one for invalid overrides.
        std::optional<Value> overrides;
        std::vector<std::string> breakpoints;
        int status;  // 0: accepted
        std::string code;
    };
    const std::string overrides_invalid = "AGENT_RUNTIME_RERUN_OVERRIDES_INVALID";
    const std::string breakpoints_invalid = "AGENT_RUNTIME_RERUN_BREAKPOINTS_INVALID";
    // Neighbouring rows pin the limits from both sides: 12 levels and 1,000 elements pass, 13 and
    // 1,001 do not.
    const Case cases[] = {
        {"an empty object", Value::object(), {}, 0, ""},
        {"an array", Value::array(), {}, 400, overrides_invalid},
        {"null", Value(), {}, 400, overrides_invalid},
        {"breakpoints inside", fdn::json::parse(R"({"breakpoints":[]})").value(), {}, 400, overrides_invalid},
        {"__proto__ one level down", fdn::json::parse(R"({"a":{"__proto__":1}})").value(), {}, 400, overrides_invalid},
        {"12 levels", nested(12), {}, 0, ""},
        {"13 levels", nested(13), {}, 400, overrides_invalid},
        {"1,000 elements", array_of(1000), {}, 0, ""},
        {"1,001 elements", array_of(1001), {}, 400, overrides_invalid},
        {"201 breakpoints", Value::object(), many, 400, breakpoints_invalid},
        {"two known breakpoints", Value::object(), {"n1", "n2"}, 0, ""},
        {"a repeated breakpoint", Value::object(), {"n1", "n1"}, 409, breakpoints_invalid},
        {"an unknown breakpoint", Value::object(), {"n7"}, 409, breakpoints_invalid},
        {"no overrides at all", std::nullopt, {}, 400, "AGENT_RUNTIME_DEBUG_REQUEST_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cap::RuntimeDebugCommand command;
        command.overrides = c.overrides;
        command.breakpoints = c.breakpoints;
        auto checked = cap::check_rerun_arguments(command, &graph);
        if (c.status == 0) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on an accepted result.
            EXPECT_TRUE(checked.has_value()) << checked.error().text;
        } else {
            // ASSERT leaves the test here if the arguments were accepted, before the next lines
            // read an error that would not exist.
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().status, c.status);
            EXPECT_EQ(checked.error().code, c.code);
        }
    }
}

}  // namespace
}  // namespace rediru::testing
