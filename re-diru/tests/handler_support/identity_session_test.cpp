// The token and origin rules of the identity session check; its replies are tested through HTTP
// against the fake identity authority (tests/base_http).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "main/identity_session.hpp"

using fdn::json::Value;

namespace {

// Calls bearer_token and identity_origin directly, with no service or HTTP between. The token test
// walks a table of header values, the absent header included. The origin test changes the process
// environment between calls, so each of its steps builds on the ones before. The guard clears both
// variables before the first call and again on leaving, so neither an inherited value nor this
// test's own can decide another result.
struct EnvGuard {
    EnvGuard() {
        unsetenv("ROVOZE_ORIGIN");
        unsetenv("ROVOZE_PUBLIC_ORIGIN");
    }
    ~EnvGuard() {
        unsetenv("ROVOZE_ORIGIN");
        unsetenv("ROVOZE_PUBLIC_ORIGIN");
    }
};

}  // namespace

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
        if (c.header) h = *c.header;
        EXPECT_EQ(rediru::bearer_token(h), c.token) << (c.header ? *c.header : "<none>");
    }
}

TEST(IdentitySession, OriginComesFromTheEnvironmentOnEveryCall) {
    EnvGuard env;
    EXPECT_EQ(rediru::identity_origin(), rediru::kBuiltInIdentityOrigin);
    setenv("ROVOZE_PUBLIC_ORIGIN", "http://public.example/", 1);
    EXPECT_EQ(rediru::identity_origin(), "http://public.example");
    setenv("ROVOZE_ORIGIN", "http://127.0.0.1:9///", 1);
    EXPECT_EQ(rediru::identity_origin(), "http://127.0.0.1:9");
    setenv("ROVOZE_ORIGIN", "", 1);
    EXPECT_EQ(rediru::identity_origin(), "");
    // The byte 0xFF cannot occur in UTF-8, and such a value counts as unset, so the public origin
    // set above answers. The empty value before it was taken as it stands.
    setenv("ROVOZE_ORIGIN", "\xff", 1);
    EXPECT_EQ(rediru::identity_origin(), "http://public.example");
}
