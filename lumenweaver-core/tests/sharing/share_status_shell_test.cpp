// share_status through the running shell program: its session broker on 3512 signs in against a fake
// identity authority, and the sharing status it answers the page follows the desktop's sign-in in
// front of a fake gateway and a fake worker Cloud.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>

#include "foundation/http_client.hpp"
#include "foundation/json.hpp"
#include "support/fake_broker.hpp"
#include "support/fake_gateway.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_worker_cloud.hpp"
#include "support/headless_shell.hpp"
#include "support/other_host.hpp"
#include "support/shell_sandbox.hpp"
#include "sharing/status_text.hpp"

namespace lwcore {
namespace {

using lwcore::test::replace_all;
using lwcore::test::untimed;

namespace json = fdn::json;

class ShareStatusThroughTheShell : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(shell_.started()) << shell_.out() << shell_.err(); }

    // One share_status call from the home page: "ok <json>" or "error <text>", time stamps as "T".
    std::string share_status() {
        shell_.send("invoke home share_status {}");
        const auto replies = shell_.wait_for_replies(++calls_);
        if (replies.size() < calls_) return "no reply";
        return untimed(replies.back());
    }
    // The member of an "ok" reply's document, as compact JSON.
    static std::string member(const std::string& reply, const std::string& pointer) {
        auto doc = json::parse_value_in_text_order(reply.substr(3));
        if (!doc) return "not a document";
        const json::Value* at = &*doc;
        for (std::size_t i = 1; at && i <= pointer.size();) {
            const std::size_t end = std::min(pointer.find('/', i), pointer.size());
            at = at->find(pointer.substr(i, end - i));
            i = end + 1;
        }
        return at ? json::to_compact(*at) : "(absent)";
    }
    std::string expand(const std::string& text) const {
        return replace_all(replace_all(replace_all(text, "$H", box_.home().string()), "$G", std::to_string(port_)), "$C",
                           cloud_.origin());
    }
    void sign_in() {
        fdn::HttpRequest adopt;
        adopt.method = "POST";
        adopt.url = "http://127.0.0.1:" + std::to_string(test::kBrokerPort) + "/api/session/adopt";
        adopt.headers = {{"Content-Type", "application/json"}};
        adopt.body = R"({"url":"lumenweaver://auth/?ticket=)" + std::string(64, 'a') + "&origin=" + identity_.origin() + R"("})";
        auto reply = fdn::http_request(adopt);
        ASSERT_TRUE(reply) << reply.error().text;
        ASSERT_EQ(reply->status, 200) << reply->body;
    }
    void gateway_signed_in_as(const std::string& account) {
        gateway_->answer("/api/local/share-status",
                         {200, R"({"version":"rovoze.local-share-status.v1","shared":{"total":1,"onDuty":1,"offDuty":0,"paused":0},)"
                               R"("authority":{"auth":{"signedIn":true,"accountId":")" + account +
                                   R"(","accountEmail":"ada@example.test","tenantId":"tenant-a","deviceId":"dev_a","source":"gateway-session"}},)"
                               R"("cloudStatus":"stale","homes":[{"path":"x"}]})"});
    }
    void worker_config(const std::string& device, const std::string& cloud_json = "") {
        const std::string cloud = cloud_json.empty() ? "\"" + cloud_.origin() + "/\"" : cloud_json;
        test::write_file(box_.home() / "wh/config.json",
                         R"({"session":"tok-live","platformAccountId":"acct-1","accountEmail":"ada@example.test",)"
                         R"("tenantId":"tenant-a","cloud":)" + cloud + device + "}");
    }

    test::ShellSandbox box_;
    test::FakeIdentity identity_;
    test::FakeWorkerCloud cloud_{"tok-live"};
    std::optional<test::FakeGateway> gateway_{std::in_place, "tok-live"};
    std::uint16_t port_ = gateway_->port();
    test::HeadlessShell shell_{box_, {{"LW_IDENTITY_ORIGIN", identity_.origin()},
                                      {"ROVOZE_GATEWAY_PORT", std::to_string(port_)},
                                      {"ROVOZE_WORKER_HOME", (box_.home() / "wh").string()}}};
    std::size_t calls_ = 0;
};

TEST_F(ShareStatusThroughTheShell, FollowsTheDesktopSignIn) {
    // Signed out, the configured home not there yet.
    std::string reply = share_status();
    EXPECT_EQ(member(reply, "/setupState"), "\"worker_home_invalid\"") << reply;
    EXPECT_EQ(member(reply, "/authState"), "\"signed_out\"");
    EXPECT_EQ(member(reply, "/identity"),
              R"({"state":"signed_out","email":"","accountId":"","source":"core-session-broker","rovozeOrigin":null,)"
              R"("loginUrl":")" + identity_.origin() + R"(/?core_auth=1","sessionError":null})");
    EXPECT_EQ(member(reply, "/deviceSetup/targetHome"), expand("\"$H/wh\""));
    EXPECT_TRUE(gateway_->requests().empty());

    // The home exists; the gateway is signed in, the desktop is not.
    worker_config(R"(,"deviceId":"dev_a")");
    gateway_signed_in_as("acct-1");
    cloud_.with_replies(R"({"seatsTotal":4,"seatsFree":3,"selfReservedSeats":1})", R"({"total":1})");
    reply = share_status();
    EXPECT_EQ(member(reply, "/setupState"), "\"gateway_authorization_separate\"") << reply;
    EXPECT_EQ(member(reply, "/authState"), "\"signed_out\"");
    EXPECT_TRUE(cloud_.requests().empty());

    // Signed in as the home's own account: connected. The gateway's members stay in its order (its
    // cloudStatus replaced where it stands), then the shell's.
    ASSERT_NO_FATAL_FAILURE(sign_in());
    reply = share_status();
    EXPECT_EQ(reply,
              expand(R"(ok {"version":"rovoze.local-share-status.v1","shared":{"total":1,"onDuty":1,"offDuty":0,"paused":0},)"
                     R"("authority":{"auth":{"signedIn":true,"accountId":"acct-1","accountEmail":"ada@example.test",)"
                     R"("tenantId":"tenant-a","deviceId":"dev_a","source":"gateway-session"}},"cloudStatus":"ok",)"
                     R"("homes":[{"path":"x"}],"cloud":{"totals":{"seatsTotal":4,"seatsFree":3,"selfReservedSeats":1}},)"
                     R"("seats":{"unitLocal":"worker_home","unitCloud":"capacity_slot","localWorkersTotal":1,"localOnDuty":1,)"
                     R"("localOffDuty":0,"localPaused":0,"cloudSeatsTotal":4,"cloudSeatsFree":3,"selfReservedSeats":1,)"
                     R"("lendableSeats":2,"lentOutResources":null},"selfReserve":{"total":1},"selfReserveStatus":"ok",)"
                     R"("earnings":)" + test::FakeWorkerCloud::authoritative_earnings() +
                     R"(,"earningsStatus":"authoritative","reconciliation":{"status":"ok","notes":["Local panel counts )"
                     R"(worker homes on this machine (total 1, on-duty 1). Cloud seats are CapacitySlots — different unit."],)"
                     R"("observedAt":"T"},"tenantId":"tenant-a","cloudOrigin":"$C","accountEmail":"ada@example.test",)"
                     R"("accountId":"acct-1","signedIn":true,"authState":"signed_in","workerHome":"$H/wh","trayAuth":"gateway_home",)"
                     R"("identity":{"state":"signed_in","email":"ada@example.test","accountId":"acct-1","tenantId":"tenant-a",)"
                     R"("configuredTenantId":"tenant-a","deviceId":"dev_a","cloud":"$C","workerHome":"$H/wh",)"
                     R"("auth":"gateway_home","source":"gateway-session"}})"));
    const auto asked = cloud_.requests();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer tok-live");
    const auto seen = gateway_->requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method + " " + seen.back().path + " " + seen.back().header("x-device-token").value_or(""),
              "GET /api/local/share-status tok-live");

    // Connected, but the worker has no device record: the setup members join the document.
    worker_config("");
    reply = share_status();
    EXPECT_EQ(member(reply, "/setupState"), "\"device_record_missing\"") << reply;
    EXPECT_EQ(member(reply, "/deviceSetup"),
              R"({"required":true,"gatewayPort":)" + std::to_string(port_) +
                  R"(,"gatewayReachable":true,"method":"core-session","connectAction":true,"accountMatch":true,)"
                  R"("homeAccountId":"acct-1","sessionAccountId":"acct-1","note":"This device is signed in but has no )"
                  R"(device record in the workspace inventory. Use Connect this device: it completes only the missing device )"
                  R"(step with your own session. Your account, worker home and any Provider connections are kept exactly as )"
                  R"(they are."})");
    EXPECT_EQ(member(reply, "/reconciliation/status"), "\"device_record_missing\"");

    // The gateway runs under another account: separate, though both are signed in.
    worker_config(R"(,"deviceId":"dev_a")");
    gateway_signed_in_as("acct-2");
    reply = share_status();
    EXPECT_EQ(member(reply, "/setupState"), "\"gateway_authorization_separate\"") << reply;
    EXPECT_EQ(member(reply, "/identity/state"), "\"signed_in\"");
    EXPECT_EQ(member(reply, "/identity/accountId"), "\"acct-1\"");

    // The gateway is gone and its port closed: offline, with the desktop's sign-in beside it.
    gateway_.reset();
    reply = share_status();
    EXPECT_EQ(member(reply, "/setupState"), "\"gateway_offline\"") << reply;
    EXPECT_EQ(member(reply, "/desktopSession"),
              R"({"signedIn":true,"authority":"verified","accountLabel":"ada@example.test","accountMatch":true})");
    // No device token in anything the shell wrote.
    EXPECT_EQ(shell_.out().find("tok-live"), std::string::npos);
    EXPECT_EQ(shell_.err().find("tok-live"), std::string::npos);
}

// A config.json that is there and no folder names the home, whatever else it is: the status carries
// the bounded reader's refusal of it, at once, instead of calling the home one without a config.
TEST_F(ShareStatusThroughTheShell, AConfigThatIsNoRegularFileGivesTheReadersFailure) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"a link to the zero device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    const fs::path home = box_.home() / "wh";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home);
        fs::create_directories(home);
        ASSERT_NO_FATAL_FAILURE(c.make(home / "config.json"));
        EXPECT_EQ(share_status(), expand("error cannot read $H/wh/config.json: not a regular file (os error 22)"));
    }
}

// The Cloud origin of the worker's config is judged by the URL reader, and the device token goes to
// the host the reader saw there, however the text spells its authority: nothing reaches 127.0.0.2,
// which another reading of the same text would have named.
TEST_F(ShareStatusThroughTheShell, TheDeviceTokenGoesOnlyToTheJudgedCloudHost) {
    test::OtherHost other;
    const std::string elsewhere = "@" + other.authority();
    const std::pair<std::string, std::string> cases[] = {
        // the origin as JSON text, and the path prefix the Cloud is asked under
        {"\\\\" + elsewhere, "/" + elsewhere},
        {"\\\\\\t" + elsewhere, "/" + elsewhere},
        {"\\n\\\\" + elsewhere, "/" + elsewhere},
    };
    gateway_signed_in_as("acct-1");
    ASSERT_NO_FATAL_FAILURE(sign_in());
    for (const auto& [spelled, prefix] : cases) {
        SCOPED_TRACE(spelled);
        cloud_.clear_requests();
        worker_config(R"(,"deviceId":"dev_a")", "\"" + cloud_.origin() + spelled + "\"");
        const std::string reply = share_status();
        EXPECT_TRUE(reply.starts_with("ok ")) << reply;
        const auto asked = cloud_.requests();
        ASSERT_EQ(asked.size(), 3u) << reply;
        EXPECT_EQ(asked[0].path, prefix + test::FakeWorkerCloud::kStatusPath);
        EXPECT_EQ(other.connections(), 0);
    }
}

}  // namespace
}  // namespace lwcore
