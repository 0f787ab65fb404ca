// The Sharing window on a running headless desktop: the setup view opened and brought forward, the
// background mode that touches nothing, the links its page may not follow, one open at a time, and
// the report of an open that failed.
#include <gtest/gtest.h>

#include <latch>

#include "desktop_helpers/window_helpers.hpp"
#include "sharing/sharing_window.hpp"
#include "support/live_desktop.hpp"

namespace lwcore {
namespace {

std::vector<std::string> window_lines(const test::LiveDesktop& live) {
    std::vector<std::string> out;
    for (const auto& l : live.lines())
        if (!l.starts_with("ready")) out.push_back(l);
    return out;
}

TEST(SharingWindow, SetupViewOpensOnceAndComesBackToItsPage) {
    test::LiveDesktop live;
    live.on_loop([](HeadlessDesktop& d) { ASSERT_TRUE(d.create_window({"sharing", "http://127.0.0.1:9/panel"}).has_value()); });
    ASSERT_TRUE(open_sharing_window(live.app(), SharingOpenMode::Normal).has_value());
    // The page went elsewhere; the next open brings it back and forward, and makes no second window.
    live.on_loop([](HeadlessDesktop& d) {
        d.page_navigate("sharing-setup", "http://127.0.0.1:9/elsewhere");
        d.hide_window("sharing-setup");
    });
    ASSERT_TRUE(open_sharing_window(live.app(), SharingOpenMode::Normal).has_value());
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

TEST(SharingWindow, BackgroundModeTouchesNoWindow) {
    test::LiveDesktop live;
    ASSERT_TRUE(open_sharing_window(live.app(), SharingOpenMode::Background).has_value());
    report_sharing_open_failure(live.app(), SharingOpenMode::Background);
    live.on_loop([](HeadlessDesktop&) {});
    EXPECT_TRUE(window_lines(live).empty());
    EXPECT_EQ(live.log_count("background Rovoze Sharing activation suppressed; no window is created, shown, focused or "
                             "navigated"),
              2u);
}

TEST(SharingWindow, PageLinksToTheShellAreCaughtNotFollowed) {
    test::LiveDesktop live;
    std::mutex mu;
    std::vector<std::string> dispatched;
    live.app().dispatch_deep_link = [&](const std::string& link) {
        std::lock_guard lock(mu);
        dispatched.push_back(link);
    };
    ASSERT_TRUE(open_sharing_window(live.app(), SharingOpenMode::Normal).has_value());
    struct Case {
        std::string url;
        std::string line;
    };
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
        EXPECT_EQ(live.count(c.line + " sharing-setup " + c.url), 1u) << c.url;
    }
    ASSERT_TRUE(live.settle());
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
    live.on_loop([&](HeadlessDesktop& d) { url = d.window_url("sharing-setup"); });
    EXPECT_EQ(url, "lwui://localhost/sharing.html");
}

TEST(SharingWindow, OneOpenAtATimeLaterRequestsCoalesce) {
    test::LiveDesktop live;
    const std::string coalesced = "Rovoze Sharing open already in progress; coalescing repeated activation";
    // The loop is held, so the first open waits inside its window work.
    std::latch release(1);
    live.desktop().post([&] { release.wait(); });
    open_sharing_once(live.app(), SharingOpenMode::Normal);
    ASSERT_TRUE(live.wait_until([&] { return live.app().sharing_open_in_progress->load(); }));
    open_sharing_once(live.app(), SharingOpenMode::Normal);
    open_sharing_once(live.app(), SharingOpenMode::Background);
    EXPECT_EQ(live.log_count(coalesced), 2u);
    release.count_down();
    ASSERT_TRUE(live.settle());
    EXPECT_FALSE(live.app().sharing_open_in_progress->load());
    EXPECT_EQ(live.count("window-created sharing-setup lwui://localhost/sharing.html"), 1u);
    EXPECT_EQ(live.count("focused sharing-setup"), 0u);
    // Once it has finished, the next request opens again.
    open_sharing_once(live.app(), SharingOpenMode::Normal);
    ASSERT_TRUE(live.settle());
    EXPECT_EQ(live.count("focused sharing-setup"), 1u);
    EXPECT_EQ(live.log_count(coalesced), 2u);
}

TEST(SharingWindow, AFailedOpenIsLoggedAndTheMarkCleared) {
    test::LiveDesktop live;
    live.stop();
    open_sharing_once(live.app(), SharingOpenMode::Normal);
    ASSERT_TRUE(live.settle());
    EXPECT_EQ(live.log(), (std::vector<std::string>{"open Rovoze Sharing failed: the desktop's event loop is not running"}));
    EXPECT_FALSE(live.app().sharing_open_in_progress->load());
}

}  // namespace
}  // namespace lwcore
