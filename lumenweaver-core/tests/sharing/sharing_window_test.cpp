// The Sharing window on a running headless desktop: the setup view opened and brought forward, the
// live panel from a fake gateway and the age of its session report on a clock the test moves, the
// background mode that touches nothing, the links its page may not follow, one open at a time, and
// the report of an open that failed.
#include <gtest/gtest.h>

#include <latch>

#include "desktop_helpers/window_helpers.hpp"
#include "sharing/panel_guard.hpp"
#include "sharing/sharing_window.hpp"
#include "sharing/worker_session.hpp"
#include "support/fake_gateway.hpp"
#include "support/live_desktop.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore {
namespace {

// Drops the lines that start with "ready" and keeps the others in their order, so the tests can
// compare whole sequences exactly.
std::vector<std::string> window_lines(const test::LiveDesktop& live) {
    std::vector<std::string> out;
    for (const auto& l : live.lines())
        if (!l.starts_with("ready")) out.push_back(l);
    return out;
}

TEST(SharingWindow, SetupViewOpensOnceAndComesBackToItsPage) {
    test::LiveDesktop live;
    // An environment without variables gives no home folder to find a worker in, so the open can
    // only show the setup view.
    const auto sharing = std::make_shared<SharingState>(platform::Environment::of({}));
    // A window labelled "sharing" stands in for a live panel, so that each open of the setup view
    // has another window to hide.
    live.on_loop([](HeadlessDesktop& d) { ASSERT_TRUE(d.create_window({"sharing", "http://127.0.0.1:9/panel"}).has_value()); });
    ASSERT_TRUE(open_sharing_window(live.app(), sharing, SharingOpenMode::Normal).has_value());
    // The page went elsewhere; the next open brings it back and forward, and makes no second window.
    live.on_loop([](HeadlessDesktop& d) {
        d.page_navigate("sharing-setup", "http://127.0.0.1:9/elsewhere");
        d.hide_window("sharing-setup");
    });
    ASSERT_TRUE(open_sharing_window(live.app(), sharing, SharingOpenMode::Normal).has_value());
    // The order counts: an existing window is navigated, then shown, then focused, and the other
    // window is hidden last. A newly created window records no "shown" or "focused" line, and the
    // tests below use that to tell a creation from a bring-forward.
    EXPECT_EQ(window_lines(live), (std::vector<std::string>{
                                      "window-created sharing http://127.0.0.1:9/panel",
                                      "window-created sharing-setup lwui://localhost/sharing.html",
                                      "window-options sharing-setup title=Rovoze Sharing size=360x460 min=300x380 "
                                      "scripts=0 navigation=filtered",
                                      "hidden sharing",
                                      "navigated sharing-setup http://127.0.0.1:9/elsewhere",
                                      "hidden sharing-setup",
                                      "navigated sharing-setup lwui://localhost/sharing.html",
                                      "shown sharing-setup",
                                      "focused sharing-setup",
                                      "hidden sharing",
                                  }));
}

// Four opens run on one SharingState: a refused ticket gives the setup view, a granted one the
// panel, a fresh report only brings the panel forward, and an aged one fetches a new ticket. Each
// step needs the windows and records left by the one before.
TEST(SharingWindow, TheLivePanelOpensAndAFreshAuthorizedReportOnlyBringsItForward) {
    test::ShellSandbox box;
    // The session token equals the one the fake gateway expects, so only the answer set for
    // panel-ticket decides what an open gets.
    test::write_file(box.home() / "worker" / "config.json", R"({"session":"devtok"})");
    test::FakeGateway gateway("devtok");
    const std::string g = std::to_string(gateway.port());
    // Replaces the gateway's answer for later requests. With "pnl_One" the body is
    // {"ticket":"pnl_One","panelPath":"/panel?ticket=pnl_One"}, so the ticket can be recognised in
    // the window's address.
    const auto ticket = [&](const std::string& t) {
        gateway.answer("/api/local/panel-ticket", {200, R"({"ticket":")" + t + R"(","panelPath":"/panel?ticket=)" + t + R"("})"});
    };
    test::LiveDesktop live;
    // The test's own clock, starting an hour after the epoch so that it never equals a default
    // time point. The state reads it by reference, so adding to it ages the session report without
    // waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto env = platform::Environment::of({{"HOME", box.home().string()},
                                                {"ROVOZE_WORKER_HOME", (box.home() / "worker").string()},
                                                {"ROVOZE_GATEWAY_PORT", g}});
    const auto sharing = std::make_shared<SharingState>(env, nullptr, [&now] { return now; });
    SharingPanelRecords& records = sharing->panels();
    std::size_t seen = 0;
    // The window lines since the last call, and the panel-ticket requests so far.
    const auto open = [&] {
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and this lambda
        // returns a vector.
        EXPECT_TRUE(open_sharing_window(live.app(), sharing, SharingOpenMode::Normal).has_value());
        auto all = window_lines(live);
        // `seen` is the number of lines already handed out. The first open leaves two lines, so
        // the second open's slice starts at index 2.
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    };

    // A refused ticket does not fail the open: it still returns a value, shows the setup view and
    // puts the reason in the log.
    gateway.answer("/api/local/panel-ticket", {401, "{}"});
    EXPECT_EQ(open(), (std::vector<std::string>{
                          "window-created sharing-setup lwui://localhost/sharing.html",
                          "window-options sharing-setup title=Rovoze Sharing size=360x460 min=300x380 scripts=0 "
                          "navigation=filtered",
                      }));
    EXPECT_EQ(live.log(), (std::vector<std::string>{"live Rovoze Sharing panel unavailable: exact Rovoze Worker token "
                                                    "was rejected by panel-ticket (HTTP 401)"}));
    // Opening the setup view records no panel.
    EXPECT_FALSE(records.panel());

    ticket("pnl_One");
    const std::string first = "http://127.0.0.1:" + g + "/panel?ticket=pnl_One";
    // The panel gets a window of its own, and the setup view is hidden rather than closed, so it
    // can be used again.
    EXPECT_EQ(open(), (std::vector<std::string>{
                          "window-created sharing " + first,
                          "window-options sharing title=Rovoze Sharing size=360x460 min=300x380 scripts=0 "
                          "navigation=filtered",
                          "hidden sharing-setup",
                      }));
    // The panel just opened is the one caller its session commands admit.
    EXPECT_EQ(guard_sharing_panel("sharing", first, records.panel(), worker_home_text(env)),
              std::optional<std::uint16_t>(gateway.port()));

    // The report is stamped by the test's clock, and its age is counted from here.
    records.report(true);
    now += std::chrono::seconds(10);
    // A new ticket is ready and the request list is empty, so an open that asked the gateway would
    // show up both as a request and as a navigation to pnl_Two.
    ticket("pnl_Two");
    gateway.clear_requests();
    EXPECT_EQ(open(), (std::vector<std::string>{"shown sharing", "focused sharing"}));
    EXPECT_TRUE(gateway.requests().empty());

    // The report is now 10,000 + 15,001 = 25,001 ms old, one millisecond past 25 seconds, and no
    // longer spares the panel a new ticket.
    now += std::chrono::milliseconds(15'001);
    // The existing window is navigated to the new ticket's address; no second one is created.
    EXPECT_EQ(open(), (std::vector<std::string>{
                          "navigated sharing http://127.0.0.1:" + g + "/panel?ticket=pnl_Two",
                          "shown sharing",
                          "focused sharing",
                          "hidden sharing-setup",
                      }));
    // One request is the ticket itself: a home named by ROVOZE_WORKER_HOME is not probed for its
    // token first.
    EXPECT_EQ(gateway.requests().size(), 1u);
    // Still just the line from the 401; the successful opens log nothing.
    EXPECT_EQ(live.log().size(), 1u);
}

TEST(SharingWindow, BackgroundModeTouchesNoWindow) {
    test::LiveDesktop live;
    const auto sharing = std::make_shared<SharingState>(platform::Environment::of({}));
    // A suppressed open counts as a success, so callers need no special case for the background
    // mode.
    ASSERT_TRUE(open_sharing_window(live.app(), sharing, SharingOpenMode::Background).has_value());
    report_sharing_open_failure(live.app(), sharing, SharingOpenMode::Background);
    // An empty turn of the loop, so that window work posted by the two calls above would already
    // be in the lines checked next.
    live.on_loop([](HeadlessDesktop&) {});
    EXPECT_TRUE(window_lines(live).empty());
    // Two lines, one from the open and one from the failure report, which in this mode logs the
    // suppression instead of a failure.
    EXPECT_EQ(live.log_count("background Rovoze Sharing activation suppressed; no window is created, shown, focused or "
                             "navigated"),
              2u);
}

TEST(SharingWindow, PageLinksToTheShellAreCaughtNotFollowed) {
    test::LiveDesktop live;
    std::mutex mu;
    std::vector<std::string> dispatched;
    auto links = std::make_shared<LinkDispatcher>();
    links->set_dispatch([&](const std::string& link) {
        // The callback may run on another thread than the test's, so the list is filled under the
        // lock; it is read only after settle() has returned.
        std::lock_guard lock(mu);
        dispatched.push_back(link);
    });
    const auto sharing = std::make_shared<SharingState>(platform::Environment::of({}), links);
    ASSERT_TRUE(open_sharing_window(live.app(), sharing, SharingOpenMode::Normal).has_value());
    struct Case {
        std::string url;
        std::string line;
    };
    // The match is on the whole link: open-file is caught, but the same link with "&again=1" added
    // is refused. Both outcomes keep the page where it is; only a caught link is acted on.
    const Case cases[] = {
        {"lumenweaver://tray?action=open-file", "navigation-cancelled"},
        {"lumenweaver://tray?action=open-folder", "navigation-cancelled"},
        {"lumenweaver://tray?action=add-workspace", "navigation-cancelled"},
        {"lumenweaver://tray?action=check-updates", "navigation-cancelled"},
        {"lumenweaver://sharing?action=open-sharing", "navigation-cancelled"},
        // Not one of the caught links: the shell's rule for its windows refuses it.
        {"lumenweaver://tray?action=open-file&again=1", "navigation-refused"},
        {"lumenweaver://tray?action=open-home", "navigation-refused"},
    };
    for (const auto& c : cases) {
        live.on_loop([&](HeadlessDesktop& d) { d.page_navigate("sharing-setup", c.url); });
        // The recorded line contains the address, so each case counts its own navigation only.
        EXPECT_EQ(live.count(c.line + " sharing-setup " + c.url), 1u) << c.url;
    }
    // Caught links are handed on apart from the navigation itself, so the list is complete only
    // once the desktop has settled.
    ASSERT_TRUE(live.settle());
    // Four of the five caught links arrive here, in the order they were followed. The open-sharing
    // link is missing because it is answered by a background open, checked below.
    EXPECT_EQ(dispatched, (std::vector<std::string>{"lumenweaver://tray?action=open-file", "lumenweaver://tray?action=open-folder",
                                                    "lumenweaver://tray?action=add-workspace",
                                                    "lumenweaver://tray?action=check-updates"}));
    // The Sharing link opened Sharing in the background: the window did not move or change.
    EXPECT_TRUE(live.wait_until([&] {
        return live.log_count("background Rovoze Sharing activation suppressed; no window is created, shown, focused or "
                              "navigated") == 1;
    }));
    EXPECT_EQ(live.count("focused sharing-setup"), 0u);
    std::optional<std::string> url;
    // The address is read on the loop, like the other window work; on_loop returns after the
    // lambda has run, so `url` is set when it is compared.
    live.on_loop([&](HeadlessDesktop& d) { url = d.window_url("sharing-setup"); });
    EXPECT_EQ(url, "lwui://localhost/sharing.html");
}

TEST(SharingWindow, OneOpenAtATimeLaterRequestsCoalesce) {
    test::LiveDesktop live;
    const auto sharing = std::make_shared<SharingState>(platform::Environment::of({}));
    const std::string coalesced = "Rovoze Sharing open already in progress; coalescing repeated activation";
    // The loop is held, so the first open waits inside its window work.
    std::latch release(1);
    // Must be posted before the first open, whose window work then queues behind it.
    live.desktop().post([&] { release.wait(); });
    open_sharing_once(live.app(), sharing, SharingOpenMode::Normal);
    // Without this wait the requests below could run before the first one has set its mark, and
    // one of them would become the open in progress.
    ASSERT_TRUE(live.wait_until([&] { return sharing->open_in_progress(); }));
    open_sharing_once(live.app(), sharing, SharingOpenMode::Normal);
    // The mark is checked before the mode: a background request is coalesced too and does not log
    // the suppression line.
    open_sharing_once(live.app(), sharing, SharingOpenMode::Background);
    // An open that waits for its outcome (a page command's, a link's) meets the same mark.
    EXPECT_TRUE(open_sharing_window(live.app(), sharing, SharingOpenMode::Normal).has_value());
    // Two calls of open_sharing_once and one of open_sharing_window. The last returned while the
    // loop was still held, so a coalesced request does not wait for the running open.
    EXPECT_EQ(live.log_count(coalesced), 3u);
    release.count_down();
    ASSERT_TRUE(live.settle());
    EXPECT_FALSE(sharing->open_in_progress());
    EXPECT_EQ(live.count("window-created sharing-setup lwui://localhost/sharing.html"), 1u);
    // Coalesced requests are dropped, not replayed: a second open would have focused the window
    // that the first one created.
    EXPECT_EQ(live.count("focused sharing-setup"), 0u);
    // Once it has finished, the next request opens again.
    open_sharing_once(live.app(), sharing, SharingOpenMode::Normal);
    ASSERT_TRUE(live.settle());
    // This open finds the existing window and brings it forward, which gives the first "focused"
    // line.
    EXPECT_EQ(live.count("focused sharing-setup"), 1u);
    EXPECT_EQ(live.log_count(coalesced), 3u);
}

TEST(SharingWindow, AFailedOpenIsLoggedAndTheMarkCleared) {
    test::LiveDesktop live;
    const auto sharing = std::make_shared<SharingState>(platform::Environment::of({}));
    // With the loop stopped the open cannot do its window work and has to end in an error.
    live.stop();
    open_sharing_once(live.app(), sharing, SharingOpenMode::Normal);
    ASSERT_TRUE(live.settle());
    // open_sharing_once returns nothing to its caller, so the log is where the failure appears.
    // The mark must be cleared as well, or later requests would be coalesced into an open that has
    // already ended.
    EXPECT_EQ(live.log(), (std::vector<std::string>{"open Rovoze Sharing failed: the desktop's event loop is not running"}));
    EXPECT_FALSE(sharing->open_in_progress());
}

}  // namespace
}  // namespace lwcore
