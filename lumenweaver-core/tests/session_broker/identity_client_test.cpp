/*
 * Checks the client that talks to the identity authority, from sending a request to turning the
 * reply or failure into text. The first tests point a session at a scripted loopback server, give
 * that server an answer, call the client and compare the outcome as one short string; the server's
 * record of requests then shows which headers were sent. The last three tests open no connection:
 * they feed fixed causes, replies and errors to the functions that read an expiry or word a
 * failure.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session_broker/identity_client.hpp"
#include "session_broker/session_contract.hpp"
#include "support/env_guard.hpp"
#include "support/fake_identity.hpp"
#include "support/feed_server.hpp"

namespace lwcore {
namespace {

using namespace std::chrono_literals;

StoredSession session_at(const std::string& origin) {
    return StoredSession{std::string(kSessionSchema), test::fake_session_token(), origin, "acct-1", std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::string(kSessionAudience)};
}

// Folds the ways a call can end into one string, so a table can hold them side by side. The status
// is tried before the error's own text, so a refusal reads "status 401". JSON is cut to 40
// characters, which keeps the reply of limit size readable: one quote and 39 x.
std::string outcome(const fdn::Result<fdn::json::Value>& r) {
    if (r) return "json " + fdn::json::to_compact(*r).substr(0, 40);
    if (auto status = identity_refusal_status(r.error())) return "status " + std::to_string(*status);
    return r.error().text;
}

// A loopback port that refuses connections: bound and never listening, and left so for the rest of
// the test program, so that no parallel test's listener can land on it.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero from the braces, so bind lets the kernel pick a free one and getsockname
    // reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

TEST(IdentityClient, IdentityCheckOutcomes) {
    test::FakeIdentity authority;
    // Two quotes and limit - 2 letters make exactly the limit in bytes. A later case adds one
    // space, which would still be valid JSON, so its failure comes from the size alone.
    const std::string json_of_limit = "\"" + std::string(kIdentityResponseLimit - 2, 'x') + "\"";
    struct Case {
        const char* what;
        fdn::test::IdentityAnswer answer;
        std::string result;
    };
    // A 302 is handled like a 200: its body is parsed, so JSON passes and HTML fails as invalid
    // JSON. An error status wins over the size limit, as the 500 with limit + 10 bytes still gives
    // "status 500". The raw answers break the reply itself; the last promises 20 bytes and sends
    // 2.
    const Case cases[] = {
        {"signed in", {200, test::FakeIdentity::me_body()}, "json {\"account\":{\"displayName\":\"Ada\",\"email\":"},
        {"an array", {200, "[1,2]"}, "json [1,2]"},
        {"white space around", {200, " \r\n{}\t"}, "json {}"},
        {"401", {401, R"({"error":"expired"})"}, "status 401"},
        {"403", {403, ""}, "status 403"},
        {"500", {500, "oops"}, "status 500"},
        {"500 with a huge body", {500, std::string(kIdentityResponseLimit + 10, 'x')}, "status 500"},
        {"302 not followed, JSON", {302, "{}", "application/json", {{"location", "/elsewhere"}}}, "json {}"},
        {"302 not followed, HTML", {302, "<a>moved</a>", "text/html", {{"location", "/elsewhere"}}},
         "identity response is not valid JSON"},
        {"not JSON", {200, "hello"}, "identity response is not valid JSON"},
        {"JSON and more", {200, "{} {}"}, "identity response is not valid JSON"},
        {"empty", {200, ""}, "identity response is not valid JSON"},
        {"exactly the limit", {200, json_of_limit}, "json \"" + std::string(39, 'x')},
        {"one byte more", {200, json_of_limit + " "}, "identity response exceeds limit"},
        {"no status line", {.raw = "garbage\r\n\r\n"}, "transport Bad Status"},
        {"a header without colon", {.raw = "HTTP/1.1 200 OK\r\nbroken header\r\nContent-Length: 2\r\n\r\n{}"},
         "transport Bad Header"},
        {"cut short", {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{}"}, "transport Network Error"},
    };
    for (const auto& c : cases) {
        authority.answer("/api/auth/me", c.answer);
        EXPECT_EQ(outcome(fetch_identity_me(session_at(authority.origin()))), c.result) << c.what;
    }
    EXPECT_EQ(outcome(fetch_identity_me(session_at("http://127.0.0.1:" + std::to_string(closed_port())))),
              "transport Connection Failed");
    EXPECT_EQ(outcome(fetch_identity_me(session_at("http://exa mple/"))), "transport Bad URL");
}

TEST(IdentityClient, ReplySlowerThanTheCallLimitIsANetworkError) {
    test::FakeIdentity authority;
    // The delay is derived from the client's own limit, so the reply stays too late when that
    // limit changes. The test has to wait the limit out.
    authority.answer("/api/auth/me", {.body = "{}", .delay = kIdentityCallTimeout + 2s});
    EXPECT_EQ(outcome(fetch_identity_me(session_at(authority.origin()))), "transport Network Error");
}

TEST(IdentityClient, EveryCallCarriesTheSessionAndAudienceHeaders) {
    test::FakeIdentity authority;
    const StoredSession s = session_at(authority.origin());
    ASSERT_TRUE(fetch_identity_me(s));
    auto post = send_identity_request(
        new_identity_request("POST", authority.origin() + "/api/auth/logout", s.token, R"({"all":false})"));
    ASSERT_TRUE(post);
    // No token is passed here, which must drop the authorization header but keep the audience one.
    auto unsigned_post = send_identity_request(new_identity_request("POST", authority.origin() + "/api/auth/redeem-token",
                                                                    std::nullopt, R"({"ticket":"t"})"));
    ASSERT_TRUE(unsigned_post);

    const auto seen = authority.requests();
    // The indexes below follow the order of the three calls above, so a wrong count has to stop
    // the test before it reads past the end.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /api/auth/me");
    EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /api/auth/logout");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(seen[i].header("authorization"), "Bearer " + s.token);
        EXPECT_EQ(seen[i].header("x-rovoze-product-audience"), "core");
    }
    EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
    EXPECT_EQ(seen[1].header("content-type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"all":false})");
    EXPECT_EQ(seen[2].header("authorization"), std::nullopt);
    EXPECT_EQ(seen[2].header("x-rovoze-product-audience"), "core");
    EXPECT_EQ(seen[2].header("content-type"), "application/json");
}

TEST(IdentityClient, NoProxyIsEverUsed) {
    // The authority is reached under a name that is not loopback (pinned to 127.0.0.1), so a proxy
    // from the environment would be taken if the request let it.
    test::FakeIdentity authority;
    // A client sends a plain HTTP proxy the full URL as its target, so the proxy's answer is keyed
    // by that URL. Its body differs from the authority's, which tells who replied.
    test::FeedServer proxy({{"http://identity.test:" + std::to_string(authority.port()) + "/api/auth/me",
                             {{200, "{\"via\":\"proxy\"}"}}}});
    test::EnvGuard env;
    env.set("http_proxy", proxy.base());
    env.set("HTTP_PROXY", proxy.base());
    env.set("ALL_PROXY", proxy.base());
    // An inherited exclusion list could cover this host and keep the second request below off the
    // proxy.
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
    auto req = new_identity_request("GET", "http://identity.test:" + std::to_string(authority.port()) + "/api/auth/me",
                                    test::fake_session_token());
    // The entry reads host:port:address, and its port has to match the one in the URL.
    req.resolve = {"identity.test:" + std::to_string(authority.port()) + ":127.0.0.1"};
    auto reply = send_identity_request(req);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(read_identity_response(*reply).value().find("account")->find("id")->as_string(), "acct-1");
    EXPECT_TRUE(proxy.requests().empty());

    // The same request left to the environment would have gone through the proxy.
    req.proxy.reset();
    // This call is the control: without it, the empty proxy log above could just mean that the
    // environment settings had no effect.
    auto via = send_identity_request(req);
    ASSERT_TRUE(via) << via.error().text;
    EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(IdentityClient, TransportKindTexts) {
    using Cause = fdn::HttpError::Cause;
    struct Case {
        Cause cause;
        const char* text;
    };
    const Case cases[] = {
        {Cause::bad_url, "Bad URL"},
        {Cause::unsupported_scheme, "Unknown Scheme"},
        {Cause::name_resolution, "Dns Failed"},
        {Cause::connection, "Connection Failed"},
        {Cause::bad_status_line, "Bad Status"},
        {Cause::bad_header, "Bad Header"},
        {Cause::io, "Network Error"},
        {Cause::other, "Network Error"},
    };
    for (const auto& c : cases) EXPECT_EQ(transport_failure_text(c.cause), c.text);
}

TEST(IdentityClient, SessionExpiryReader) {
    const std::string invalid = "Core auth ticket redemption returned an invalid session expiry";
    struct Case {
        const char* reply;
        std::string result;  // "none", the expiry, or the error
    };
    // A null expiry is a valid answer, while a missing one is an error, as is a number or a field
    // outside "session". Accepted times come back exactly as written, with the offset, lowercase t
    // or space kept.
    const Case cases[] = {
        {R"({"session":{"expiresAt":null}})", "none"},
        {R"({"session":{"expiresAt":"2030-01-01T00:00:00+08:00"}})", "2030-01-01T00:00:00+08:00"},
        {R"({"session":{"expiresAt":"2030-01-01t00:00:00.5Z"}})", "2030-01-01t00:00:00.5Z"},
        {R"({"session":{"expiresAt":"2030-01-01 00:00:00Z"}})", "2030-01-01 00:00:00Z"},
        {R"({"session":{"expiresAt":"tomorrow"}})", invalid},
        {R"({"session":{"expiresAt":1893456000}})", invalid},
        {R"({"session":{}})", invalid},
        {R"({"expiresAt":"2030-01-01T00:00:00Z"})", invalid},
        {R"([1])", invalid},
    };
    for (const auto& c : cases) {
        auto r = read_session_expiry(fdn::json::parse_value(c.reply).value());
        EXPECT_EQ(r ? r->value_or("none") : r.error().text, c.result) << c.reply;
    }
}

TEST(IdentityClient, JoinTokenRefusalTexts) {
    struct Case {
        fdn::Error failure;
        const char* text;
    };
    // The three refusals carry the same kind, so the status number decides: 401 and 403 ask for a
    // new sign-in, while 429, like the transport failure, gets the error's own text after a
    // prefix.
    const Case cases[] = {
        {{"HTTP 401", 401, std::string(kIdentityRefused)},
         "Core session is not allowed to mint a device join token (HTTP 401/403); sign in again"},
        {{"HTTP 403", 403, std::string(kIdentityRefused)},
         "Core session is not allowed to mint a device join token (HTTP 401/403); sign in again"},
        {{"HTTP 429", 429, std::string(kIdentityRefused)}, "Rovoze join token mint failed: HTTP 429"},
        {{"transport Dns Failed", 0, std::string(kIdentityTransport)}, "Rovoze join token mint failed: transport Dns Failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(join_token_refused_error(c.failure), c.text);
    EXPECT_EQ(unknown_label(), "(unknown)");
}

}  // namespace
}  // namespace lwcore
