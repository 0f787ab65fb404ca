// GET /api/auth/rovoze/me through a running re-diru against the fake identity authority.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "identity/routes.hpp"
#include "service_core/route.hpp"
#include "support/fake_identity_authority.hpp"
#include "support/identity_cases.hpp"
#include "support/descriptor_squeeze.hpp"
#include "support/seams.hpp"
#include "support/service_process.hpp"
#include "support/shared_service.hpp"

using fdn::test::FakeIdentityAuthority;
using rediru::testing::answer_identity_cases;
using rediru::testing::HeaderList;
using rediru::testing::HttpReply;
using rediru::testing::ServiceProcess;
using rediru::testing::SharedServiceTest;
using fdn::test::TempDir;

namespace {

// Sends bearer tokens to the session route and compares the replies with bodies built by the
// helpers here. The fake authority picks its answer by token, and the service turns that answer,
// or the lack of one, into its own reply. The IdentitySessionHttp tests share one service and one
// fake, so what the fake has recorded there may come from several tests. The time-out test binds a
// server inside the test process, where it can pass a short limit. The origin and shortage tests
// start services of their own, because they need a particular environment or descriptor state.
constexpr const char* kPath = "/api/auth/rovoze/me";
// Distinctive enough to be searched for in reply bodies and in the service's output.
constexpr const char* kSecret = "s3cret-token-value-9f2c";

// Members stand in alphabetical order here and in the two helpers below, because replies are
// compared as text, byte for byte.
std::string missing_token() {
    return R"({"code":"ROVOZE_TOKEN_MISSING","error":"Authorization: Bearer <rovoze-session> required","ok":false})";
}
// The first three arguments go in as raw JSON, so a text brings its own quotes and a missing
// member is passed as null. The origin gets its quotes here and must need no escapes.
std::string accepted(const std::string& account, const std::string& auth_mode, const std::string& memberships,
                     const std::string& origin) {
    return R"({"account":)" + account + R"(,"authMode":)" + auth_mode + R"(,"memberships":)" + memberships +
           R"(,"ok":true,"rovozeOrigin":")" + origin + R"(","schema":"re-diru.rovoze-session.v1"})";
}
// detail_json is raw JSON too: an empty detail is passed as two quote characters, not as an empty
// string, which would leave the member without a value.
std::string rejected(const std::string& detail_json, const std::string& origin) {
    return R"({"code":"ROVOZE_SESSION_INVALID","detail":)" + detail_json +
           R"(,"error":"Rovoze session rejected","ok":false,"rovozeOrigin":")" + origin + R"("})";
}

// With nullopt no Authorization header is sent at all, which is a different input from a header
// without a token.
HttpReply ask(const ServiceProcess& svc, const std::optional<std::string>& authorization) {
    HeaderList headers;
    if (authorization) headers.emplace_back("Authorization", *authorization);
    return svc.get(kPath, headers);
}

// The fake is a static member because the suite's set-up and tear-down are static and run once
// around all its tests.
class IdentitySessionHttp : public SharedServiceTest {
protected:
    // The fake has to exist before the service starts, since its origin goes into the service's
    // environment. The public origin points elsewhere, so a service that preferred it would miss
    // the fake and fail the expected replies.
    static void SetUpTestSuite() {
        fake_ = new FakeIdentityAuthority();
        answer_identity_cases(*fake_);
        // Trailing slashes are removed; ROVOZE_PUBLIC_ORIGIN only counts when ROVOZE_ORIGIN is unset.
        start_service({{"ROVOZE_ORIGIN", fake_->origin() + "///"}, {"ROVOZE_PUBLIC_ORIGIN", "http://127.0.0.1:1"}});
    }
    // The output is searched after the stop, when the service has handled all the suite's tokens,
    // and before end_service, after which svc_ is not used. The fake is deleted last, once no
    // service is left to call it.
    static void TearDownTestSuite() {
        svc_->stop();
        // The bearer token is a secret: it never reaches the service's output.
        EXPECT_EQ(svc_->stdout_text().find(kSecret), std::string::npos);
        EXPECT_EQ(svc_->stderr_text().find(kSecret), std::string::npos);
        end_service();
        delete fake_;
    }

    static FakeIdentityAuthority* fake_;
};
FakeIdentityAuthority* IdentitySessionHttp::fake_ = nullptr;

// Works on bytes: the two-byte "\xc3\xa9" taken 240 times gives 240 characters in 480 bytes. An n
// of zero or less gives an empty text.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A JSON string of `inner` (which needs no escapes).
std::string json_quoted(const std::string& inner) {
    // Parentheses choose the count-and-character constructor, one quote. With braces the 1 would
    // become a character of the text.
    std::string out(1, '"');
    out += inner;
    out += '"';
    return out;
}

}  // namespace

TEST_F(IdentitySessionHttp, UnusableTokensAreRefusedWithoutAnOutboundCall) {
    const std::optional<std::string> headers[] = {
        std::nullopt, "Bearer", "Bearer    ", "BEARER ok", "Basic b2s6b2s=", "Bearer ok\xc3\xa9", "Bearerok",
    };
    // The fake may already hold requests from other tests of this suite, so the count is compared
    // with this reading and not with zero.
    std::size_t before = fake_->request_count();
    for (const auto& h : headers) {
        auto r = ask(*svc_, h);
        EXPECT_EQ(r.status, 401) << (h ? *h : "<none>");
        EXPECT_EQ(r.body, missing_token());
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    EXPECT_EQ(fake_->request_count(), before);
}

TEST_F(IdentitySessionHttp, EveryAuthorityAnswerMapsToItsReply) {
    const std::string origin = fake_->origin();
    struct Case { std::string authorization; long status; std::string body; };
    // A 200 is accepted even when its body gives no usable object: account and authMode are then
    // null and memberships is []. The other statuses come back as the reply's own, and the 302 is
    // not followed. Both long details are 240 characters, with the two-byte é counted once, so the
    // cut goes by characters and not by bytes. The badutf8 literal is split before b, which would
    // otherwise be read as one more hex digit of the escape.
    const Case cases[] = {
        {"Bearer ok", 200, accepted(R"({"id":"a1"})", R"("session")", R"([{"tenantId":"t1"}])", origin)},
        {"bearer    ok  ", 200, accepted(R"({"id":"a1"})", R"("session")", R"([{"tenantId":"t1"}])", origin)},
        {"Bearer partial", 200, accepted(R"({"id":"a1"})", "null", "null", origin)},
        {"Bearer notjson", 200, accepted("null", "null", "[]", origin)},
        {"Bearer array", 200, accepted("null", "null", "[]", origin)},
        {"Bearer reject401", 401, rejected(R"("{\"error\":\"expired\"}")", origin)},
        {"Bearer reject403", 403, rejected(json_quoted(repeat("\xc3\xa9", 240)), origin)},
        {"Bearer badutf8", 418, rejected("\"a\xEF\xBF\xBD" "b\"", origin)},
        {"Bearer status599", 599, rejected(R"("odd")", origin)},
        {"Bearer redirect", 302, rejected(R"("")", origin)},
        {"Bearer huge403", 403, rejected(json_quoted(std::string(240, 'h')), origin)},
        // Larger than any identity document: not read further, so no member can be taken from it.
        {"Bearer huge200", 200, accepted("null", "null", "[]", origin)},
        {std::string("Bearer ") + kSecret, 401, rejected(R"("{\"error\":\"unknown token\"}")", origin)},
    };
    for (const auto& c : cases) {
        auto r = ask(*svc_, c.authorization);
        EXPECT_EQ(r.status, c.status) << c.authorization << " " << r.error;
        EXPECT_EQ(r.body, c.body) << c.authorization;
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // Only the token travels, as "Bearer <token>", to "/api/auth/me" on the origin without its slashes.
    for (const auto& seen : fake_->requests()) {
        // A missing header becomes an empty text, which fails the prefix check below instead of
        // ending the test on an empty optional.
        const std::string authorization = seen.header("authorization").value_or("");
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.target, "/api/auth/me");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. It also fixes the capital B for the case that was sent as "bearer".
        EXPECT_EQ(authorization.rfind("Bearer ", 0), 0u);
        // This is what the padded case would look like if the blanks around its token were passed
        // on: "Bearer " followed by "   ok  ".
        EXPECT_NE(authorization, "Bearer    ok  ");
    }
}

// No status within the time-out (12 s in the service, shortened here) is a network failure; a status
// whose body stalls is still an answer.
TEST(IdentitySessionTimeOut, SlowAuthorityRepliesEndAtTheTimeOut) {
    FakeIdentityAuthority fake;
    answer_identity_cases(fake);
    const std::string origin = fake.origin();
    // The limit travels in the context, which is why this test binds its own server: 3 seconds
    // stand in for the service's 12.
    auto ctx = std::make_shared<const rediru::IdentityContext>(
        rediru::IdentityContext{rediru::testing::test_environment({{"ROVOZE_ORIGIN", origin}}), std::chrono::seconds(3)});
    // Declared before the server that is bound to it, so it is destroyed after that server.
    fdn::http::Runtime runtime;
    auto router = std::make_shared<fdn::http::Router>();
    router->get(kPath, rediru::bind_context(ctx, rediru::get_rovoze_session));
    auto server = fdn::http::Server::bind(runtime, router, {});
    ASSERT_TRUE(server) << server.error().text;
    (*server)->start();
    const std::uint16_t port = (*server)->port();
    // The caller has to keep each returned future: one made by std::async waits in its destructor,
    // so dropping it would run the three requests one after another. The inner lambda copies port
    // and token because it runs on after this call has returned.
    auto ask_fake = [port](const char* token) {
        return std::async(std::launch::async, [port, token] {
            return rediru::testing::http_request(port, "GET", kPath, {{"Authorization", std::string("Bearer ") + token}});
        });
    };
    // Read before the first request leaves, so the measured time cannot come out shorter than the
    // service's own wait.
    const auto started = std::chrono::steady_clock::now();
    auto slow = ask_fake("slow");
    auto stall200 = ask_fake("stall200");
    auto stall403 = ask_fake("stall403");

    auto s = slow.get();
    // At least 3 seconds shows that the limit ended the call and not an early failure. No upper
    // bound is set, as a loaded machine could exceed it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_EQ(s.status, 502);
    auto doc = fdn::json::parse(s.body);
    ASSERT_TRUE(doc) << s.body;
    EXPECT_EQ(doc->as_object().at("code"), fdn::json::Value("ROVOZE_NETWORK"));
    EXPECT_EQ(doc->as_object().at("rovozeOrigin"), fdn::json::Value(origin));
    // Only the start is compared, because the cause after the colon depends on how the call
    // failed.
    EXPECT_EQ(doc->as_object().at("error").as_string().rfind("Rovoze /api/auth/me unreachable: ", 0), 0u);

    // The status arrived and the body did not. The 200 is therefore accepted with nothing taken
    // from it, and the 403 is a rejection with an empty detail.
    auto a = stall200.get();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, accepted("null", "null", "[]", origin));
    auto b = stall403.get();
    EXPECT_EQ(b.status, 403);
    EXPECT_EQ(b.body, rejected(R"("")", origin));
}

// The origin rule, each with a service of its own environment.
TEST(IdentitySessionOrigin, EnvironmentChoosesTheIdentityOrigin) {
    FakeIdentityAuthority fake;
    answer_identity_cases(fake);
    const fdn::test::ReservedPort closed_port;
    const std::string closed = closed_port.origin();

    struct Case {
        rediru::testing::EnvChanges env;
        // Without its scheme; "Bearer " is put in front when the request is sent.
        std::string token;
        long status;
        std::string origin;      // expected "rovozeOrigin"
        std::string code;        // expected "code" ("" for success)
    };
    const Case cases[] = {
        // The public origin serves when ROVOZE_ORIGIN is unset.
        {{{"ROVOZE_PUBLIC_ORIGIN", fake.origin() + "/"}}, "ok", 200, fake.origin(), ""},
        // An empty ROVOZE_ORIGIN still wins; the request cannot be formed.
        {{{"ROVOZE_ORIGIN", ""}, {"ROVOZE_PUBLIC_ORIGIN", fake.origin()}}, kSecret, 502, "", "ROVOZE_NETWORK"},
        // Nobody listening.
        {{{"ROVOZE_ORIGIN", closed}}, kSecret, 502, closed, "ROVOZE_NETWORK"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        // The environment is handed over at the start, so each case needs a process and a
        // directory of its own.
        auto svc = ServiceProcess::start(tmp, c.env);
        // Waiting for the banner keeps the request from arriving before the service listens.
        ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
        auto r = ask(svc, "Bearer " + c.token);
        // Stopped before stderr is searched below, so a late line with the token in it would still
        // be found.
        svc.stop();
        EXPECT_EQ(r.status, c.status) << r.body;
        auto doc = fdn::json::parse(r.body);
        ASSERT_TRUE(doc) << r.body;
        // In the second case this is the empty text: the reply names the origin that was chosen,
        // not the public one that would have worked.
        EXPECT_EQ(doc->as_object().at("rovozeOrigin"), fdn::json::Value(c.origin));
        if (c.code.empty()) {
            EXPECT_EQ(doc->as_object().at("ok"), fdn::json::Value(true));
        } else {
            EXPECT_EQ(doc->as_object().at("code"), fdn::json::Value(c.code));
        }
        EXPECT_EQ(r.body.find(kSecret), std::string::npos);
        EXPECT_EQ(svc.stderr_text().find(kSecret), std::string::npos);
    }
}

// The check is the service's first outgoing request, made with no descriptor to spare: libcurl cannot
// be opened, which is the service's shortage (503 with the cause), not Rovoze's; once descriptors are
// back the same check opens it and is answered. Short again, the check has no socket to connect with:
// 503 with that cause.
TEST(IdentitySessionShortage, LibcurlRefusedForWantOfDescriptorsOpensOnceTheyAreBack) {
    if (auto why = rediru::testing::DescriptorSqueeze::unavailable()) GTEST_SKIP() << *why;
    FakeIdentityAuthority fake;
    answer_identity_cases(fake);
    TempDir tmp;
    auto svc = ServiceProcess::start(tmp, {{"ROVOZE_ORIGIN", fake.origin()}});
    ASSERT_TRUE(svc.wait_for_banner()) << svc.stderr_text();
    // The three requests go through one kept connection, since accepting a new one would itself
    // cost the service a descriptor.
    rediru::testing::KeptConnection conn(svc.port());
    const HeaderList bearer = {{"Authorization", "Bearer ok"}};
    // Declared outside the block so that the reply outlives the squeeze, which ends with the block
    // and gives the descriptors back before the next request.
    HttpReply refused;
    {
        rediru::testing::DescriptorSqueeze squeeze(svc, 0);
        refused = conn.request("GET", kPath, std::nullopt, "application/json", bearer);
    }
    EXPECT_EQ(refused.status, 503) << refused.body << refused.error;
    // The first text tells which step failed, the second is the system's wording for a process at
    // its descriptor limit. Together they tell this 503 from one with another cause.
    EXPECT_NE(refused.body.find("cannot load libcurl: "), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("Too many open files"), std::string::npos) << refused.body;
    // The shortage was met before anything went out, so the fake has seen no request.
    EXPECT_EQ(fake.request_count(), 0u);

    // The same process answers now, so the failed attempt to open libcurl was not remembered as
    // final.
    auto answered = conn.request("GET", kPath, std::nullopt, "application/json", bearer);
    EXPECT_EQ(answered.status, 200) << answered.body << answered.error;
    EXPECT_EQ(answered.body, accepted(R"({"id":"a1"})", R"("session")", R"([{"tenantId":"t1"}])", fake.origin()));

    HttpReply unconnected;
    {
        rediru::testing::DescriptorSqueeze squeeze(svc, 0);
        unconnected = conn.request("GET", kPath, std::nullopt, "application/json", bearer);
    }
    EXPECT_EQ(unconnected.status, 503) << unconnected.body << unconnected.error;
    EXPECT_NE(unconnected.body.find("cannot open a socket: Too many open files"), std::string::npos) << unconnected.body;
    // Still the one request answered between the two squeezes.
    EXPECT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(svc.stop(), 0) << svc.stderr_text();
}
