// The token and origin rules of the identity session check; its replies are tested through HTTP
// against the fake identity authority (tests/identity).
#include <gtest/gtest.h>

#include <string>

#include "identity/session.hpp"

using fdn::json::Value;

// Checks the token and origin rules as plain calls over tables, with no service running. The token
// test hands each header value to bearer_token and compares the optional that comes back. The
// origin test wraps each case's own map in a MapEnvironment, so the process environment is left
// alone and the cases do not depend on their order.
TEST(IdentitySession, BearerTokenRule) {
    struct Case { std::optional<std::string> header; std::optional<std::string> token; };
    Case cases[] = {
        {std::nullopt, std::nullopt},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"Bearer    \t ", std::nullopt},
        {"BEARER abc", std::nullopt},
        {"Basic abc", std::nullopt},
        {"Bearer ab\xc3\xa9", std::nullopt},
        {"Bearer a\x01", std::nullopt},
        {"bearer abc", "abc"},
        {"Bearer   abc  \t", "abc"},
        {"Bearer a b", "a b"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        // An absent header leaves h empty; otherwise h views the text inside the table, which
        // outlives the call.
        if (c.header) h = *c.header;
        EXPECT_EQ(rediru::bearer_token(h), c.token) << (c.header ? *c.header : "<none>");
    }
}

TEST(IdentitySession, OriginComesFromTheEnvironmentOnEveryCall) {
    // The last two cases differ in kind: an empty ROVOZE_ORIGIN is taken as it stands, while
    // "\xff", which is not UTF-8, counts as unset and lets the public origin through.
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::string origin;
    } cases[] = {
        {{}, std::string(rediru::kBuiltInIdentityOrigin)},
        {{{"ROVOZE_PUBLIC_ORIGIN", "http://public.example/"}}, "http://public.example"},
        {{{"ROVOZE_PUBLIC_ORIGIN", "http://public.example/"}, {"ROVOZE_ORIGIN", "http://127.0.0.1:9///"}},
         "http://127.0.0.1:9"},
        {{{"ROVOZE_PUBLIC_ORIGIN", "http://public.example/"}, {"ROVOZE_ORIGIN", ""}}, ""},
        {{{"ROVOZE_PUBLIC_ORIGIN", "http://public.example/"}, {"ROVOZE_ORIGIN", "\xff"}}, "http://public.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(rediru::identity_origin(rediru::MapEnvironment(c.env)), c.origin);
}
