// The sharing controls in-process: pause and resume through a fake gateway, self-reserved seats
// through a fake worker Cloud, and the resource list and workspace import, through the gateway or,
// with its port closed, through the fake worker program at ~/.rovoze/bin/rovoze.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "sharing/share_control.hpp"
#include "sharing/sharing_works.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_worker_cloud.hpp"
#include "support/fake_worker_program.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// Flattens a result into one string, so a single comparison covers success or failure as well as
// the content. A mismatch then prints the whole reply or error.
std::string text_of(const fdn::Result<json::Value>& r) {
    return r ? "ok " + json::to_compact(*r) : "error " + r.error().text;
}

// Each test gets its own home, fake servers and worker program. The calls under test learn of them
// through the environment and the config file, so a test changes conditions by rewriting the
// config or choosing another port.
class ShareControls : public ::testing::Test {
protected:
    void SetUp() override {
        // The session must equal the token the two fakes are built with. The origin is written
        // with a trailing slash, which must not show up doubled in the request URLs.
        config(R"({"session":"devtok","tenantId":"ten_a","cloud":")" + cloud_.origin() + R"(/"})");
        // The environment's HOME is this same sandbox home, which is how the fallback finds the
        // program here.
        worker_.install_at(box_.home() / ".rovoze" / "bin" / "rovoze");
    }
    // Replaces the whole file, so a member left out of the text is gone for the next call.
    void config(const std::string& text) const { write_file(box_.home() / "worker" / "config.json", text); }
    // The port decides whether the gateway can be reached: the fake's port gives a live one, the
    // closed port one that refuses connections.
    platform::Environment env(std::uint16_t port) const {
        return platform::Environment::of({{"HOME", box_.home().string()},
                                          {"ROVOZE_WORKER_HOME", (box_.home() / "worker").string()},
                                          {"ROVOZE_GATEWAY_PORT", std::to_string(port)}});
    }
    platform::Environment env() const { return env(gateway_.port()); }
    // The gateway's text when nothing listens on its port.
    std::string gateway_down(const std::string& path) const {
        // Asks the closed port directly, so the expected error is the client's own text instead of
        // a copy kept here. "answered" would make the later comparison fail.
        auto reply = gateway_request(env(closed_.port()), "POST", path, std::nullopt);
        return reply ? "answered" : reply.error().text;
    }
    // The HTTP client's text says how long the refused connect took, which differs between runs.
    static std::string without_elapsed(const std::string& text) {
        // Turns "after 3 ms" into "after N ms". Both sides of a comparison must go through it, as
        // each comes from a separate connect.
        return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after N ms");
    }

    // Members are built in the order declared, and worker_ takes its folder from box_, so box_
    // must stay ahead of it.
    ShellSandbox box_;
    FakeGateway gateway_{"devtok"};
    FakeWorkerCloud cloud_{"devtok"};
    ClosedPort closed_;
    FakeWorkerProgram worker_{box_.root() / "worker-runs"};
    Installation installation_;
    ServiceJobs jobs_;
};

TEST_F(ShareControls, ShareControlSendsOnlyANormalisedAction) {
    gateway_.answer("/api/local/share-control", {200, R"({"paused":true,"b":1})"});
    EXPECT_EQ(text_of(post_share_control(env(), "  Pause ")), R"(ok {"paused":true,"b":1})");
    auto seen = gateway_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method + " " + seen[0].body, R"(POST {"action":"pause"})");
    EXPECT_EQ(seen[0].header("x-device-token"), "devtok");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");

    // U+00A0 and U+3000 count as white space.
    EXPECT_EQ(text_of(post_share_control(env(), "\xc2\xa0RESUME\xe3\x80\x80")), R"(ok {"paused":true,"b":1})");
    // Requests pile up in the fake, so the latest is at the back while the earlier pause is still
    // at the front.
    EXPECT_EQ(gateway_.requests().back().body, R"({"action":"resume"})");

    gateway_.clear_requests();
    // "pause resume" and "paus" show that the whole trimmed text must match, not a part or a
    // prefix of it.
    for (const char* bad : {"stop", "", "pause resume", "paus"})
        EXPECT_EQ(text_of(post_share_control(env(), bad)), "error action must be 'pause' or 'resume'") << bad;
    EXPECT_TRUE(gateway_.requests().empty());

    const std::string port = std::to_string(gateway_.port());
    // The error names the status code, while the gateway's own "busy" text does not appear in it.
    gateway_.answer("/api/local/share-control", {409, R"({"error":"busy"})"});
    EXPECT_EQ(text_of(post_share_control(env(), "resume")),
              "error share-control failed on 127.0.0.1:" + port + " (http://127.0.0.1:" + port +
                  "/api/local/share-control: status code 409)");
    // A success status with a body that is not JSON is still an error. Just the start is compared,
    // because the rest describes the parse failure.
    gateway_.answer("/api/local/share-control", {200, "not json"});
    EXPECT_TRUE(text_of(post_share_control(env(), "resume")).starts_with("error share-control returned an unreadable response: "));

    // Without a device token the session's text comes first, even for an invalid action.
    config(R"({"tenantId":"ten_a"})");
    // "stop" would be refused for itself, so getting the token error proves that the session is
    // checked before the action.
    EXPECT_EQ(text_of(post_share_control(env(), "stop")), "error worker config has no device token yet; sign in first.");
}

TEST_F(ShareControls, SelfReserveSendsTheSessionTenantAndACappedCount) {
    cloud_.answer(FakeWorkerCloud::kSelfReservePath, {200, R"({"reservedSeats":64})"});
    // 100 seats are sent as 64, and " GPU-X " is trimmed and lowercased to "gpu-x". Zero is a
    // valid count and goes out as 0.
    EXPECT_EQ(text_of(post_self_reserve(env(), " GPU-X ", 100)), R"(ok {"reservedSeats":64})");
    EXPECT_EQ(text_of(post_self_reserve(env(), "cpu", 0)), R"(ok {"reservedSeats":64})");
    auto seen = cloud_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method + " " + seen[0].path, "POST /api/resource-pool/self-reserve");
    EXPECT_EQ(seen[0].body, R"({"tenantId":"ten_a","provider":"gpu-x","reservedSeats":64})");
    EXPECT_EQ(seen[1].body, R"({"tenantId":"ten_a","provider":"cpu","reservedSeats":0})");

    EXPECT_EQ(text_of(post_self_reserve(env(), "   ", 1)), "error provider required");
    cloud_.answer(FakeWorkerCloud::kSelfReservePath, {500, "{}"});
    // The configured origin ends in a slash, yet the URL has one slash before "api".
    EXPECT_EQ(text_of(post_self_reserve(env(), "cpu", 1)),
              "error self-reserve failed: " + cloud_.origin() + "/api/resource-pool/self-reserve: status code 500");
    cloud_.answer(FakeWorkerCloud::kSelfReservePath, {200, "<html>"});
    EXPECT_TRUE(text_of(post_self_reserve(env(), "cpu", 1)).starts_with("error self-reserve unreadable: "));

    const std::string no_tenant = "error Cloud session/tenant required to edit self-reserve seats";
    struct Case {
        std::string config;
        std::string want;
    };
    // The first three share one text: a missing tenant, an empty tenant and a cloud made up of
    // slashes all count as not signed in to a Cloud. Plain HTTP to a host that is not loopback
    // gets its own refusal.
    const Case cases[] = {
        {R"({"session":"devtok","cloud":")" + cloud_.origin() + R"("})", no_tenant},
        {R"({"session":"devtok","tenantId":"ten_a","cloud":"///"})", no_tenant},
        {R"({"session":"devtok","tenantId":"","cloud":")" + cloud_.origin() + R"("})", no_tenant},
        {R"({"session":"devtok","tenantId":"ten_a","cloud":"http://cloud.example.test"})",
         "error worker Cloud origin must be HTTPS or loopback HTTP"},
        {R"({"tenantId":"ten_a"})", "error worker config has no device token yet; sign in first."},
    };
    // Drops the requests recorded above, so the empty list at the end shows that each bad config
    // was refused before anything was sent.
    cloud_.clear_requests();
    for (const Case& c : cases) {
        config(c.config);
        // A blank provider: the session's checks come before it.
        EXPECT_EQ(text_of(post_self_reserve(env(), c.want == no_tenant ? "   " : "cpu", 1)), c.want) << c.config;
    }
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(ShareControls, ResourcesAndImportFallBackToTheWorkerProgram) {
    // The gateway answers: its reply, and the program is not run.
    gateway_.answer("/api/local/resources", {200, R"([{"id":"r1"}])"});
    gateway_.answer("/api/local/workspaces/import", {200, R"({"imported":2})"});
    EXPECT_EQ(text_of(read_local_resources(installation_, jobs_, env())), R"(ok [{"id":"r1"}])");
    EXPECT_EQ(text_of(import_workspaces_via_gateway(installation_, jobs_, env())), R"(ok {"imported":2})");
    EXPECT_EQ(gateway_.requests().back().body, "{}");
    // Guards against the program being started beside a gateway that answered.
    EXPECT_EQ(worker_.runs(), 0);

    // The gateway is down.
    const auto down = env(closed_.port());
    // The 3000 leading blanks make sure the list is parsed from the full output: cut to 800
    // characters, as the import's output is below, it would hold nothing but blanks.
    const std::string list = std::string(3000, ' ') + R"([{"id":"cli"}])";
    worker_.behave({.out = list});
    EXPECT_EQ(text_of(read_local_resources(installation_, jobs_, down)), R"(ok [{"id":"cli"}])");
    EXPECT_EQ(worker_.args(), (std::vector<std::string>{"workspace", "resources", "--json"}));
    const std::string g = gateway_down("/api/local/resources");
    // The same valid list is ignored when the program exits with 1. The caller then sees the
    // gateway's error, with no word about the program; output that is not JSON ends the same way.
    worker_.behave({.out = list, .exit_code = 1});
    EXPECT_EQ(without_elapsed(text_of(read_local_resources(installation_, jobs_, down))), without_elapsed("error " + g));
    worker_.behave({.out = "not json"});
    EXPECT_EQ(without_elapsed(text_of(read_local_resources(installation_, jobs_, down))), without_elapsed("error " + g));

    const std::string gi = gateway_down("/api/local/workspaces/import");
    // Unlike the list, a failed import reports both failures, the gateway's first. The program's
    // error output precedes its normal output, and the invalid byte ff becomes U+FFFD.
    worker_.behave({.out = "out\xff", .err = "err|", .exit_code = 2});
    EXPECT_EQ(without_elapsed(text_of(import_workspaces_via_gateway(installation_, jobs_, down))),
              without_elapsed("error " + gi + "; rovoze workspace import failed: err|out\xef\xbf\xbd"));
    EXPECT_EQ(worker_.args(), (std::vector<std::string>{"workspace", "import"}));
    // The import's output need not be JSON: it is wrapped as text in a reply that names the route
    // taken, and 2000 characters are cut to 800.
    worker_.behave({.out = std::string(2000, 'x')});
    EXPECT_EQ(text_of(import_workspaces_via_gateway(installation_, jobs_, down)),
              R"(ok {"ok":true,"via":"rovoze-cli","stdout":")" + std::string(800, 'x') + R"("})");
}

}  // namespace
}  // namespace lwcore::test
