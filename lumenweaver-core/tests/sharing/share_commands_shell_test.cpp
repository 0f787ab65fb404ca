// The sharing controls as the running shell answers a page: the bodies it builds from the page's
// arguments reach a fake gateway as they should, and the gateway's reply comes back unchanged. And the
// Sharing window the shell's menu opens on the gateway's live panel, whose session report decides
// whether the next activation asks for a new ticket.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "sharing/sharing_window.hpp"
#include "support/eventually.hpp"
#include "support/fake_gateway.hpp"
#include "support/headless_shell.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore {
namespace {

class ShareCommandsThroughTheShell : public ::testing::Test {
protected:
    void SetUp() override {
        test::write_file(box_.home() / "wh/config.json", R"({"session":"tok-live"})");
        ASSERT_TRUE(shell_.started()) << shell_.out() << shell_.err();
    }
    // One call from the home page (or the page of `window`): "ok <json>" or "error <text>".
    std::string call(const std::string& command, const std::string& args, const std::string& window = "home") {
        shell_.send("invoke " + window + " " + command + " " + args);
        const auto replies = shell_.wait_for_replies(++calls_);
        if (replies.size() < calls_) return "no reply";
        return replies.back();
    }

    test::ShellSandbox box_;
    test::FakeGateway gateway_{"tok-live"};
    // The shell's thread pauses after it says a background open is suppressed, as on a busy machine:
    // the open that said so has ended by then, so the next one goes ahead.
    test::HeadlessShell shell_{box_, {{"ROVOZE_GATEWAY_PORT", std::to_string(gateway_.port())},
                                      {"ROVOZE_WORKER_HOME", (box_.home() / "wh").string()},
                                      {"LW_LOG_LINE_DELAY_MS", "800"},
                                      {"LW_LOG_LINE_DELAY_AFTER", "background Rovoze Sharing activation suppressed"}}};
    std::size_t calls_ = 0;
};

TEST_F(ShareCommandsThroughTheShell, BodiesReachTheGatewayAsThePageMeantThem) {
    const std::string reply = R"({"z":1,"a":[true,null]})";
    for (const char* path : {"/api/local/share-control", "/api/local/share-purpose", "/api/local/share-resource-mode",
                             "/api/local/share-policy", "/api/local/share-schedule"})
        gateway_.answer(path, {200, reply});
    struct Case {
        std::string command;
        std::string args;
        std::string sent;  // method, path and body
    };
    const Case cases[] = {
        {"share_control", R"({"action":"  Pause "})", R"(POST /api/local/share-control {"action":"pause"})"},
        {"share_purpose_set", R"({"home":"h","purpose":"p"})",
         R"(POST /api/local/share-purpose {"home":"h","purpose":"p","confirmDrain":false})"},
        {"share_purpose_set", R"({"home":"h","purpose":"p","confirmDrain":true})",
         R"(POST /api/local/share-purpose {"home":"h","purpose":"p","confirmDrain":true})"},
        {"share_resource_mode_set", R"({"home":"h"})",
         R"(POST /api/local/share-resource-mode {"home":"h","shareMode":null,"localBrain":null})"},
        {"share_policy_put", R"({"body":null})", "PUT /api/local/share-policy null"},
        {"share_schedule_put", R"({"body":[1,"x"]})", R"(PUT /api/local/share-schedule [1,"x"])"},
    };
    for (const Case& c : cases) {
        gateway_.clear_requests();
        EXPECT_EQ(call(c.command, c.args), "ok " + reply) << c.command << " " << c.args;
        const auto seen = gateway_.requests();
        ASSERT_EQ(seen.size(), 1u) << c.command;
        EXPECT_EQ(seen[0].method + " " + seen[0].path + " " + seen[0].body, c.sent);
        EXPECT_EQ(seen[0].header("x-device-token"), "tok-live");
    }
    gateway_.clear_requests();
    EXPECT_EQ(call("share_control", R"({"action":"stop"})"), "error action must be 'pause' or 'resume'");
    EXPECT_TRUE(gateway_.requests().empty());
}

TEST_F(ShareCommandsThroughTheShell, TheSharingMenuOpensTheLivePanelWhoseReportSparesANewTicket) {
    const std::string refused = "error this command is available only to the Rovoze Sharing panel this device opened";
    const std::string report = "report_sharing_panel_session";
    gateway_.answer("/api/local/panel-ticket", {200, R"({"ticket":"pnl_Ab1","panelPath":"/panel?ticket=pnl_Ab1"})"});
    shell_.send("menu open-sharing");
    const std::string live = "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/panel?ticket=pnl_Ab1";
    ASSERT_TRUE(shell_.wait_for_line("window-created sharing " + live)) << shell_.out() << shell_.err();
    EXPECT_EQ(call(report, R"({"authorized":true})"), refused);
    EXPECT_EQ(call(report, R"({"authorized":true})", "sharing"), "ok null");

    // Reported a moment ago: the panel is only brought forward, and the Sharing link of a page, a
    // background activation, touches no window at all. An open goes on for a while after the lines
    // the test sees (its window is created or brought forward, then the other Sharing window hidden,
    // then it ends): one that comes meanwhile is folded into it and does nothing, so it is sent again
    // until it is taken.
    const auto count = [&](std::string_view text) { return test::occurrences(shell_.err(), text); };
    const auto until_taken = [&](const std::string& line, const std::function<bool()>& taken) {
        return test::send_until_taken(shell_, [&] { shell_.send(line); }, taken, kSharingOpenCoalesced);
    };
    gateway_.clear_requests();
    const auto focused = [&] { return ('\n' + shell_.out()).find("\nfocused sharing\n") != std::string::npos; };
    ASSERT_TRUE(until_taken("menu open-sharing", focused)) << shell_.out() << shell_.err();
    const std::string suppressed = "background Rovoze Sharing activation suppressed; no window is created, "
                                   "shown, focused or navigated";
    ASSERT_TRUE(until_taken("page-navigate sharing lumenweaver://sharing?action=open-sharing",
                            [&] { return count(suppressed) > 0; }))
        << shell_.err();
    ASSERT_EQ(count(suppressed), 1u) << shell_.err();
    shell_.settle();
    EXPECT_TRUE(gateway_.requests().empty());
    const std::string out = shell_.out();
    EXPECT_EQ(out.find("navigated sharing"), std::string::npos) << out;
    EXPECT_EQ(out.find("sharing-setup"), std::string::npos) << out;

    // Not authorized: the next activation asks again; refused, it shows the setup view instead and the
    // panel's commands are refused from then on.
    EXPECT_EQ(call(report, R"({"authorized":false})", "sharing"), "ok null");
    gateway_.answer("/api/local/panel-ticket", {401, "{}"});
    shell_.send("menu open-sharing");
    ASSERT_TRUE(shell_.wait_for_line("window-created sharing-setup lwui://localhost/sharing.html")) << shell_.out();
    ASSERT_TRUE(shell_.wait_for_line("hidden sharing")) << shell_.out();
    EXPECT_TRUE(test::wait_for_log(shell_, "live Rovoze Sharing panel unavailable: exact Rovoze Worker token was "
                                           "rejected by panel-ticket (HTTP 401)"));
    EXPECT_EQ(gateway_.requests().size(), 1u);
    EXPECT_EQ(call(report, R"({"authorized":true})", "sharing"), refused);
}

}  // namespace
}  // namespace lwcore
