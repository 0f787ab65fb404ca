// The identity session check in-process, against the fake identity authority on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "../support/fake_identity_authority.hpp"
#include "main/identity_session.hpp"

using fdn::json::Value;
using rediru::testing::FakeIdentityAuthority;

namespace {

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
    setenv("ROVOZE_ORIGIN", "\xff", 1);
    EXPECT_EQ(rediru::identity_origin(), "http://public.example");
}

TEST(IdentitySession, NoTokenMeansNoOutboundCall) {
    EnvGuard env;
    FakeIdentityAuthority fake;
    setenv("ROVOZE_ORIGIN", fake.origin().c_str(), 1);
    auto reply = rediru::check_rovoze_session("Basic abc");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(fdn::json::to_compact(reply.body),
              R"({"code":"ROVOZE_TOKEN_MISSING","error":"Authorization: Bearer <rovoze-session> required","ok":false})");
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST(IdentitySession, AcceptedSessionSendsOnlyTheTokenHeader) {
    EnvGuard env;
    FakeIdentityAuthority fake;
    setenv("ROVOZE_ORIGIN", (fake.origin() + "///").c_str(), 1);
    auto reply = rediru::check_rovoze_session("bearer   ok  ");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(fdn::json::to_compact(reply.body),
              R"({"account":{"id":"a1"},"authMode":"session","memberships":[{"tenantId":"t1"}],"ok":true,)"
              R"("rovozeOrigin":")" + fake.origin() + R"(","schema":"re-diru.rovoze-session.v1"})");
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/api/auth/me");
    EXPECT_EQ(seen[0].authorization, "Bearer ok");
}
