// authority_role_status against a fake gateway and a fake worker Cloud: what fails the command, what
// the Cloud adds and in which order, the relay-trust question, and where the device token never goes.
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "sharing/sharing_works.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_worker_cloud.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;

constexpr const char* kMe = "/api/auth/me";
constexpr const char* kRelayTrust = "/api/authority/relay-trust";

// Runs the status command against a worker home in a temporary directory, with both peers faked
// and sharing one device token.
class AuthorityRole : public ::testing::Test {
protected:
    // The default home has no Cloud, so a test that wants the Cloud asked must write its own
    // configuration.
    void SetUp() override { config(R"({"session":"tok","accountEmail":"w@x","tenantId":"t1","nodeId":"n-s"})"); }
    // Overwrites the home's configuration, putting the fake Cloud's origin in place of the
    // placeholder if there is one.
    void config(const std::string& text) {
        std::string body = text;
        if (auto at = body.find("@CLOUD@"); at != std::string::npos) body.replace(at, 7, cloud_.origin());
        test::write_file(dir_ / "home/wh/config.json", body);
    }
    // Builds an environment of just these three variables, so the real home and gateway port of
    // the machine running the tests play no part. The port is a parameter so that a test can name
    // one where nobody listens.
    platform::Environment env(std::uint16_t port) const {
        return platform::Environment::of({{"HOME", (dir_ / "home").string()},
                                          {"ROVOZE_WORKER_HOME", (dir_ / "home/wh").string()},
                                          {"ROVOZE_GATEWAY_PORT", std::to_string(port)}});
    }
    // Uses the prefix "error: " for failures, so documents and errors fit into one expected
    // string.
    std::string status() const {
        auto r = read_authority_role_status(env(gateway_.port()));
        return r ? json::to_compact(*r) : "error: " + r.error().text;
    }
    // Lists the requests in the order they were made, with the query only where there is one, so
    // one comparison checks order, number and encoding together.
    std::vector<std::string> cloud_paths() const {
        std::vector<std::string> out;
        for (const auto& r : cloud_.requests()) out.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
        return out;
    }

    fdn::test::TempDir dir_{"lw-authority-role"};
    test::FakeGateway gateway_{"tok"};
    test::FakeWorkerCloud cloud_{"tok"};
};

// The gateway is the one peer whose failure ends the command. Its status and body text are passed
// on, with the device token replaced: "key=tok refused" becomes "key=[REDACTED] refused". A 200
// that is not JSON fails too.
TEST_F(AuthorityRole, GatewayFailuresFailTheCommand) {
    struct Case {
        test::PeerAnswer answer;
        std::string expect;
    };
    const Case cases[] = {
        {{403, "denied", "text/plain"}, "error: authority-role HTTP 403: denied"},
        {{500, "key=tok refused", "text/plain"}, "error: authority-role HTTP 500: key=[REDACTED] refused"},
        {{200, "<html>", "text/html"}, "error: authority-role unreadable: expected value at line 1 column 1"},
    };
    // A Cloud is configured on purpose. Without one, the check that it was never asked would hold
    // for any order of steps.
    config(R"({"session":"tok","cloud":"@CLOUD@","tenantId":"t1","nodeId":"n"})");
    for (const auto& c : cases) {
        gateway_.answer("/api/local/authority-role", c.answer);
        EXPECT_EQ(status(), c.expect);
    }
    EXPECT_TRUE(cloud_.requests().empty());

    test::ClosedPort closed;
    auto r = read_authority_role_status(env(closed.port()));
    ASSERT_FALSE(r);
    // Only the start of the message is compared, because the reason in the parentheses comes from
    // the system.
    EXPECT_TRUE(r.error().text.starts_with("local gateway :" + std::to_string(closed.port()) +
                                           " not reachable for authority-role ("))
        << r.error().text;
}

// An empty session string counts as no token, and the command stops before it contacts the
// gateway.
TEST_F(AuthorityRole, NoDeviceTokenAsksNobody) {
    config(R"({"session":"","cloud":"@CLOUD@"})");
    EXPECT_EQ(status(), "error: worker config has no device token yet; sign in first.");
    EXPECT_TRUE(gateway_.requests().empty());
    EXPECT_TRUE(cloud_.requests().empty());
}

// The stale e-mail is replaced where it stands, keeping its place in the reply, while tenants,
// trust and current tenant are appended. Trailing slashes on the configured Cloud do not end up in
// the request paths.
TEST_F(AuthorityRole, CloudAddsEmailTenantsAndRelayTrustInPlace) {
    config(R"({"session":"tok","cloud":"@CLOUD@//","accountEmail":"w@x","tenantId":"t1","nodeId":"n-s"})");
    // The device's node id and the preferred tenant take precedence over the session's "n-s" and
    // "t1" in the trust question. `currentTenantId` still reports the session's "t1".
    gateway_.answer("/api/local/authority-role",
                    {200, R"({"role":"primary","accountEmail":"stale","device":{"nodeId":"node 1"},)"
                          R"("preference":{"tenantId":"t/2"},"receipt":{"keyId":"k1"}})"});
    // Only the exact roles "owner" and "admin" are listed, so "Admin" and "member" drop out.
    // `tenant_id` stands in for a missing `tenantId`, as for "e", but not for the number 7, and an
    // empty id is dropped. The name comes from `tenant` if there is one, else from the membership:
    // the null name of "e" gives the id itself, not "ignored".
    cloud_.answer(kMe, {200, R"({"account":{"email":"me@x"},"memberships":[)"
                             R"({"role":"owner","tenantId":"a","tenant":{"name":"Alpha"}},)"
                             R"({"role":"Admin","tenantId":"b"},)"
                             R"({"role":"member","tenantId":"c"},)"
                             R"({"role":"admin","tenantId":7,"tenant_id":"d"},)"
                             R"({"role":"admin","tenant_id":"e","tenant":{"name":null},"name":"ignored"},)"
                             R"({"role":"admin","tenantId":"f","name":"Foxtrot"},)"
                             R"({"role":"owner","tenantId":""}]})"});
    cloud_.answer(kRelayTrust, {200, R"({"trusted":true,"z":1})"});
    EXPECT_EQ(status(),
              R"({"role":"primary","accountEmail":"me@x","device":{"nodeId":"node 1"},"preference":{"tenantId":"t/2"},)"
              R"("receipt":{"keyId":"k1"},"tenants":[{"tenantId":"a","role":"owner","name":"Alpha"},)"
              R"({"tenantId":"e","role":"admin","name":"e"},{"tenantId":"f","role":"admin","name":"Foxtrot"}],)"
              R"("cloudTrust":{"trusted":true,"z":1},"currentTenantId":"t1"})");
    // The values are percent-encoded: "t/2" becomes "t%2F2" and "node 1" becomes "node%201".
    EXPECT_EQ(cloud_paths(), (std::vector<std::string>{
                                 kMe, std::string(kRelayTrust) + "?tenantId=t%2F2&nodeId=node%201&keyId=k1"}));
    // The two peers take the same token in different headers: the Cloud as a bearer token, the
    // gateway as `x-device-token`.
    for (const auto& r : cloud_.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(gateway_.requests().at(0).header("x-device-token"), "tok");
}

// Once the gateway has answered, nothing the Cloud does fails the command. A failed account
// question leaves the session's e-mail, or an empty one, and no tenants; a failed trust question
// is described inside `cloudTrust`.
TEST_F(AuthorityRole, CloudFailuresFallBackInsideTheReply) {
    struct Case {
        std::string name, config, gateway;
        std::optional<test::PeerAnswer> me, trust;
        std::string expect;
        std::vector<std::string> asked;
    };
    // There is no `keyId` parameter here, because these gateway replies hold no receipt. Tenant
    // and node id come from the session.
    const std::string trust_query = std::string(kRelayTrust) + "?tenantId=t1&nodeId=n-s";
    // In the row without a usable node id, the gateway's is the number 5 and the session has none,
    // so trust stays "not_checked". The redirect row lists only the two original paths, which
    // shows that neither target was requested.
    const Case cases[] = {
        {"no cloud: session's e-mail, nothing asked",
         R"({"session":"tok","accountEmail":"w@x","tenantId":"t1","nodeId":"n-s"})", R"({"role":"satellite"})",
         std::nullopt, std::nullopt,
         R"({"role":"satellite","accountEmail":"w@x","tenants":[],"cloudTrust":{"status":"not_checked"},"currentTenantId":"t1"})",
         {}},
        {"relay trust 404 is unreachable, the command still answers",
         R"({"session":"tok","cloud":"@CLOUD@","accountEmail":"w@x","tenantId":"t1","nodeId":"n-s"})", R"({})",
         test::PeerAnswer{500, "{}"}, test::PeerAnswer{404, "{}"},
         R"({"accountEmail":"w@x","tenants":[],"cloudTrust":{"status":"unreachable","error":"HTTP 404"},"currentTenantId":"t1"})",
         {kMe, trust_query}},
        {"relay trust not JSON is unreadable",
         R"({"session":"tok","cloud":"@CLOUD@","tenantId":"t1","nodeId":"n-s"})", R"({})",
         test::PeerAnswer{200, "nope", "text/plain"}, test::PeerAnswer{200, "nope", "text/plain"},
         R"({"accountEmail":"","tenants":[],"cloudTrust":{"status":"unreadable","error":"expected ident at line 1 column 2"},"currentTenantId":"t1"})",
         {kMe, trust_query}},
        {"a tenant without node or key id: relay trust not asked",
         R"({"session":"tok","cloud":"@CLOUD@","tenantId":"t1"})", R"({"device":{"nodeId":5}})",
         test::PeerAnswer{200, R"({"account":{"email":""}})"}, std::nullopt,
         R"({"device":{"nodeId":5},"accountEmail":"","tenants":[],"cloudTrust":{"status":"not_checked"},"currentTenantId":"t1"})",
         {kMe}},
        {"an array is answered unchanged; the Cloud is asked all the same",
         R"({"session":"tok","cloud":"@CLOUD@","tenantId":"t1","nodeId":"n-s"})", "[1,2]",
         test::PeerAnswer{200, "{}"}, test::PeerAnswer{200, "{}"}, "[1,2]", {kMe, trust_query}},
        {"a redirect is not followed",
         R"({"session":"tok","cloud":"@CLOUD@","tenantId":"t1","nodeId":"n-s"})", R"({})",
         test::PeerAnswer{302, "", "", {{"Location", "/api/auth/me2"}}},
         test::PeerAnswer{307, "", "", {{"Location", "/elsewhere"}}},
         R"j({"accountEmail":"","tenants":[],"cloudTrust":{"status":"unreachable","error":"HTTP 307 (redirect not followed)"},"currentTenantId":"t1"})j",
         {kMe, trust_query}},
    };
    for (const auto& c : cases) {
        // Requests from the row before would otherwise be counted in this one.
        cloud_.clear_requests();
        config(c.config);
        gateway_.answer("/api/local/authority-role", {200, c.gateway});
        // A row that sets no answer gets a 404, which replaces the answer left over from the
        // previous row.
        cloud_.answer(kMe, c.me.value_or(test::PeerAnswer{404, ""}));
        cloud_.answer(kRelayTrust, c.trust.value_or(test::PeerAnswer{404, ""}));
        EXPECT_EQ(status(), c.expect) << c.name;
        EXPECT_EQ(cloud_paths(), c.asked) << c.name;
    }
}

// The session's e-mail and an "unreachable" trust status must come out for all three origins, so a
// refused origin reads like a Cloud that failed and the command still succeeds. The receipt gives
// the trust question a key id, so it is not skipped for want of one.
TEST_F(AuthorityRole, TheTokenGoesOnlyToAnHttpsOrLoopbackCloud) {
    gateway_.answer("/api/local/authority-role", {200, R"({"receipt":{"keyId":"k"}})"});
    cloud_.answer(kMe, {200, R"({"account":{"email":"me@x"}})"});
    cloud_.answer(kRelayTrust, {200, "{}"});
    // 0.0.0.0 reaches this machine's listeners, so a request made in spite of the rule would arrive.
    const std::string port = std::to_string(cloud_.port());
    for (const std::string& cloud : std::vector<std::string>{"http://0.0.0.0:" + port, "ftp://127.0.0.1:" + port, "not a url"}) {
        cloud_.clear_requests();
        config(R"({"session":"tok","cloud":")" + cloud + R"(","accountEmail":"w@x","tenantId":"t1","nodeId":"n"})");
        EXPECT_EQ(status(),
                  R"({"receipt":{"keyId":"k"},"accountEmail":"w@x","tenants":[],"cloudTrust":{"status":"unreachable",)"
                  R"("error":"worker Cloud origin must be HTTPS or loopback HTTP"},"currentTenantId":"t1"})")
            << cloud;
        // This is the check that matters for the token: the status text alone would not show that
        // a request had been sent before the refusal.
        EXPECT_TRUE(cloud_.requests().empty()) << cloud;
    }
}

}  // namespace
}  // namespace lwcore
