// The live Sharing panel: its ticket and address from a fake gateway, the guard over its session
// commands, and the age of its session report on a clock the test moves.
#include <gtest/gtest.h>

#include "foundation/json.hpp"
#include "sharing/live_panel.hpp"
#include "sharing/panel_guard.hpp"
#include "sharing/sharing_works.hpp"
#include "support/fake_gateway.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

namespace json = fdn::json;

// Marks a value with "ok " and a failure with "error ", so that a null address with a reason
// cannot be confused with an error.
std::string result_text(const fdn::Result<json::Value>& r) {
    return r ? "ok " + json::to_compact(*r) : "error " + r.error().text;
}

TEST(PanelTicket, TheTicketRule) {
    // A ticket is "pnl_" followed by ASCII letters, digits or underscores, with nothing required
    // after the prefix. The limit is 128 characters in all: 4 + 124 is accepted and 4 + 125 is
    // not. The prefix is matched with its case and must stand at the very start.
    const std::pair<std::string, bool> cases[] = {
        {"pnl_", true},       {"pnl_Ab1_z", true}, {"pnl_" + std::string(124, 'x'), true},
        {"pnl", false},       {"pnl_" + std::string(125, 'x'), false},   {"PNL_abc", false},
        {"pnl_a-b", false},   {"-pnl_a", false},   {"pnl_\xc3\xa9", false}, {"xyz_abc", false},
    };
    for (const auto& [ticket, valid] : cases) EXPECT_EQ(is_valid_panel_ticket(ticket), valid) << ticket;
}

// The worker home supplies the token and the fake gateway the ticket answer. The port is passed as
// an argument, so the environment does not name one.
class LivePanelUrl : public ::testing::Test {
protected:
    void SetUp() override { write_file(box_.home() / "worker" / "config.json", R"({"session":"devtok"})"); }
    platform::Environment env() const {
        return platform::Environment::of(
            {{"HOME", box_.home().string()}, {"ROVOZE_WORKER_HOME", (box_.home() / "worker").string()}});
    }
    std::string url(std::uint16_t port) { return result_text(request_live_panel_url(env(), port)); }

    ShellSandbox box_;
    FakeGateway gateway_{"devtok"};
};

TEST_F(LivePanelUrl, AnswersTheCheckedPanelAddress) {
    const std::string g = std::to_string(gateway_.port());
    struct Case {
        PeerAnswer answer;
        std::string want;
    };
    // The address is built from the loopback host, the given port and panelPath, and unknown
    // members such as "x" are ignored. panelPath must carry the very ticket of the answer. In the
    // PNL_ row path and ticket agree, so the ticket's form alone causes the error.
    const Case cases[] = {
        {{200, R"({"ticket":"pnl_Ab1","panelPath":"/panel?ticket=pnl_Ab1","x":1})"},
         R"(ok {"url":"http://127.0.0.1:)" + g + R"(/panel?ticket=pnl_Ab1","keepOnline":true})"},
        {{200, R"({"ticket":"pnl_Ab1","panelPath":"/panel?ticket=pnl_Zz9"})"},
         "error panel-ticket response panelPath does not match its ticket"},
        {{200, R"({"ticket":"pnl_Ab1"})"}, "error panel-ticket response panelPath does not match its ticket"},
        {{200, R"({"ticket":"PNL_Ab1","panelPath":"/panel?ticket=PNL_Ab1"})"},
         "error panel-ticket response contains an invalid ticket"},
        {{200, R"({"panelPath":"/panel"})"}, "error panel-ticket response has no ticket"},
        {{200, "nope"}, "error panel-ticket returned unreadable JSON"},
        {{401, "{}"}, "error exact Rovoze Worker token was rejected by panel-ticket (HTTP 401)"},
    };
    for (const Case& c : cases) {
        gateway_.answer("/api/local/panel-ticket", c.answer);
        EXPECT_EQ(url(gateway_.port()), c.want) << c.answer.body;
    }
    // The gateway has kept the requests of all rows; the first is enough to show a POST with an
    // empty object as its body.
    const auto seen = gateway_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method + " " + seen[0].body, "POST {}");

    ClosedPort closed;
    // A refused connection gets the same "did not answer" text as a timeout, with the transport's
    // reason at the end. That reason is left open here.
    EXPECT_TRUE(url(closed.port()).starts_with("error panel-ticket did not answer within 750ms: transport "));
    // The gateway now takes the request but holds back its answer, so the 750 ms limit ends the
    // call.
    gateway_.answer("/api/local/panel-ticket", {.stall = true});
    EXPECT_EQ(url(gateway_.port()), "error panel-ticket did not answer within 750ms: transport timeout");

    const auto unconfigured = platform::Environment::of({{"HOME", (box_.root() / "nobody").string()}});
    // A machine without a worker home is a normal answer with a null address, not an error. The
    // gateway is still stalling, so a request sent to it would have ended in the timeout error
    // instead.
    EXPECT_EQ(result_text(request_live_panel_url(unconfigured, gateway_.port())),
              R"(ok {"url":null,"reason":"rovoze_unconfigured"})");
}

TEST(SharingPanelGuard, AdmitsOnlyThePanelItOpened) {
    const LiveSharingPanel panel{"/h/worker", 9209};
    const std::optional<std::string> home = "/h/worker";
    const std::pair<std::string, bool> urls[] = {
        {"http://127.0.0.1:9209/panel", true},
        {"http://127.0.0.1:9209/panel?ticket=pnl_old", true},
        {"http://127.0.0.1:9209/panel#x", true},
        {"https://127.0.0.1:9209/panel", false},
        {"http://u@127.0.0.1:9209/panel", false},
        {"http://localhost:9209/panel", false},
        {"http://127.0.0.1/panel", false},
        {"http://127.0.0.1:9210/panel", false},
        {"http://127.0.0.1:9209/panel/", false},
        {"http://127.0.0.1:9209/", false},
        {"http://127.0.0.1:9209", false},
        {"http://127.0.0.1:+9209/panel", false},
    };
    // Window, panel and home all fit here, so the address alone decides each row.
    for (const auto& [url, admitted] : urls)
        EXPECT_EQ(guard_sharing_panel("sharing", url, panel, home).has_value(), admitted) << url;
    const std::string live = "http://127.0.0.1:9209/panel";
    // An admitted caller gets the port of the panel back, not just a yes.
    EXPECT_EQ(guard_sharing_panel("sharing", live, panel, home), std::optional<std::uint16_t>(9209));
    // From here each call changes one argument of the admitted one: the window label twice, then
    // the panel, the address and the home, the last both as another home and as none.
    EXPECT_FALSE(guard_sharing_panel("sharing-setup", live, panel, home));
    EXPECT_FALSE(guard_sharing_panel("flow-3100", live, panel, home));
    EXPECT_FALSE(guard_sharing_panel("sharing", live, std::nullopt, home));
    EXPECT_FALSE(guard_sharing_panel("sharing", std::nullopt, panel, home));
    EXPECT_FALSE(guard_sharing_panel("sharing", live, panel, std::string("/h/other")));
    EXPECT_FALSE(guard_sharing_panel("sharing", live, panel, std::nullopt));
}

TEST(SharingPanelGuard, RefusedCallersGetOneText) {
    const auto env = platform::Environment::of({});
    SharingPanelRecords panels;
    // The two calls fail for different reasons, the first from the wrong window and the second
    // without an address, yet both get the same text.
    auto renewed = renew_panel_session(env, panels, "sharing-setup", "http://127.0.0.1:9209/panel");
    ASSERT_FALSE(renewed);
    EXPECT_EQ(renewed.error().text, kPanelOnly);
    auto reported = record_panel_session_report(env, panels, "sharing", std::nullopt, true);
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().text, kPanelOnly);
}

TEST(SharingPanelRecords, AnAuthorizedReportStaysFreshFor25000Ms) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The records read the time through this function, and `now` is captured by reference, so
    // adding to it ages the report without waiting.
    SharingPanelRecords records([&now] { return now; });
    records.replace_panel(LiveSharingPanel{"/h/a", 9209});
    // Opening a panel does not count as a report; one has to be made first.
    EXPECT_FALSE(records.fresh_authorized_report());
    records.report(true);
    now += std::chrono::seconds(10);
    EXPECT_TRUE(records.fresh_authorized_report());
    // 10 s and 15,000 ms make exactly 25,000 ms, which is still fresh. One more millisecond is too
    // old, so the limit itself is included.
    now += std::chrono::milliseconds(15'000);
    EXPECT_TRUE(records.fresh_authorized_report());
    now += std::chrono::milliseconds(1);
    EXPECT_FALSE(records.fresh_authorized_report());

    // A report made at this very moment is not enough if it says false: both the age and the
    // answer count.
    records.report(false);
    EXPECT_FALSE(records.fresh_authorized_report());
    // A new port for the same home keeps the report; another home or no panel clears it.
    records.report(true);
    records.replace_panel(LiveSharingPanel{"/h/a", 9300});
    EXPECT_TRUE(records.fresh_authorized_report());
    // The new port has been taken over although the report was kept.
    EXPECT_EQ(records.panel()->port, 9300);
    records.replace_panel(LiveSharingPanel{"/h/b", 9300});
    EXPECT_FALSE(records.fresh_authorized_report());
    // Reports again for the new home, so that removing the panel below has something to clear.
    records.report(true);
    records.replace_panel(std::nullopt);
    EXPECT_FALSE(records.fresh_authorized_report());
}

}  // namespace
}  // namespace lwcore::test
