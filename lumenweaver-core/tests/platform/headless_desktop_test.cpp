// The headless desktop follows the same rules as the real one: run events decide whether closing the
// last window ends the loop, and shell windows show only local pages and loopback services.
#include <gtest/gtest.h>

#include "app_config/app_config.hpp"
#include "platform/desktop_headless.hpp"

#include <algorithm>
#include <thread>

namespace lwcore {
namespace {

// Built on the first call and shared by the tests of this file; the content is const, so no test
// can change it for another.
std::shared_ptr<const DesktopContent> content() {
    static auto made = std::make_shared<const DesktopContent>(desktop_content(build_context(PageSet::embedded())));
    return made;
}

// With prevent set, closing the window raises a request without a code, which is held back; the
// posted exit(7) then raises a second one and run returns 7. Without it the first request ends the
// loop with 0 and the posted task never runs.
TEST(HeadlessDesktop, ClosingTheLastWindowAsksToExitWithoutCode) {
    struct Row { bool prevent; int expect_code; bool still_running_after_close; };
    for (const Row row : {Row{true, 7, true}, Row{false, 0, false}}) {
        std::vector<std::string> lines;
        HeadlessDesktop d(content(), {{}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
        std::vector<std::optional<int>> requests;
        int code = d.run([&](Desktop& dk, RunEvent& ev) {
            if (ev.kind == RunEventKind::Ready) {
                ASSERT_TRUE(dk.create_window({"home", local_page_url("/index.html")}).has_value());
                dk.close_window("home");
                // Reached only while the loop still runs.
                dk.post([&dk] { dk.exit(7); });
            }
            if (ev.kind == RunEventKind::ExitRequested) {
                requests.push_back(ev.exit_code);
                // Only the request without a code is held back, so exit(7) can still end the loop.
                if (!ev.exit_code) ev.prevent_exit = row.prevent;
            }
        });
        EXPECT_EQ(code, row.expect_code);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), std::nullopt);
        // Two requests mean the posted exit was reached, one means the loop had already ended.
        EXPECT_EQ(requests.size() == 2, row.still_running_after_close);
    }
}

TEST(HeadlessDesktop, WhereShellWindowsMayGo) {
    struct Row { const char* url; bool may_show; bool external; };
    const Row rows[] = {
        {"lwui://localhost/index.html", true, false}, {"http://127.0.0.1:3000/", true, true},
        {"http://localhost:5173/app", true, true},    {"about:blank", true, false},
        {"https://127.0.0.1:8443/", false, true},     {"https://example.com/", false, true},
        {"http://127.0.0.1.example.com/", false, true}, {"https://user:pw@example.com/", false, false},
        {"file:///etc/passwd", false, false},         {"javascript:alert(1)", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shell_window_may_show(r.url), r.may_show) << r.url;
        EXPECT_EQ(is_external_web_url(r.url), r.external) << r.url;
    }
}

TEST(HeadlessDesktop, PageNavigationAsksTheWindowsHandlerThenTheShellRule) {
    std::vector<std::string> lines;
    HeadlessDesktop d(content(), {{}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
    std::vector<std::string> asked;
    // Both start at the wrong answer, so a check that never ran fails the test.
    bool on_loop = false, elsewhere = true;
    d.run([&](Desktop& dk, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        WindowOptions filtered{"w", local_page_url("/sharing.html")};
        filtered.native_drag_drop = false;
        // Records each question before answering it, which lets the test tell a URL the handler
        // turned away from one it was never asked about.
        filtered.on_navigation = [&](const DesktopRoles&, const std::string& label, const std::string& url) {
            asked.push_back(label + " " + url);
            return url.find("cancel") == std::string::npos;
        };
        ASSERT_TRUE(dk.create_window(filtered).has_value());
        ASSERT_TRUE(dk.create_window({"plain", local_page_url("/index.html")}).has_value());
        // Creating the windows writes lines of its own; dropping them makes the list start at the
        // first navigation.
        lines.clear();
        // Three outcomes for one window: the handler refuses the first URL, both rules accept the
        // second, and the third passes the handler but fails the shell rule.
        d.page_navigate("w", "lumenweaver://tray?action=cancel");
        d.page_navigate("w", "http://127.0.0.1:9/next");
        d.page_navigate("w", "https://example.com/");
        // The shell's own navigation is not the page's: the handler is not asked.
        ASSERT_TRUE(dk.navigate("w", local_page_url("/index.html")).has_value());
        // This window has no handler, so the shell rule alone decides. A file URL is not an
        // external web URL either, so no open-url line follows.
        d.page_navigate("plain", "file:///etc/passwd");
        // No window has this label, so the call leaves no line and asks no handler.
        d.page_navigate("gone", "http://127.0.0.1:9/");
        (void)dk.message_dialog({.title = "T", .message = "owned", .parent_label = "w"});
        (void)dk.message_dialog({.title = "T", .message = "orphan", .parent_label = "gone"});
        on_loop = dk.on_loop_thread();
        // Joined at once, so the other thread has written its answer before the loop goes on.
        std::thread([&] { elsewhere = dk.on_loop_thread(); }).join();
        dk.exit(0);
    });
    EXPECT_TRUE(on_loop);
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(asked, (std::vector<std::string>{"w lumenweaver://tray?action=cancel", "w http://127.0.0.1:9/next",
                                               "w https://example.com/"}));
    // The open-url and dialog lines come after "ready" although they were caused inside the Ready
    // handler: that work is queued and runs once the handler has returned, even with exit(0)
    // already called.
    const std::vector<std::string> expect{
        "navigation-cancelled w lumenweaver://tray?action=cancel",
        "navigated w http://127.0.0.1:9/next",
        "navigation-refused w https://example.com/",
        "navigated w lwui://localhost/index.html",
        "navigation-refused plain file:///etc/passwd",
        "ready",
        "open-url https://example.com/",
        "dialog-over w T: owned",
        "dialog T: orphan",
    };
    // Guards the iterator arithmetic below; only the leading lines are compared, so others may
    // follow.
    ASSERT_GE(lines.size(), expect.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(expect.size())), expect);
}

TEST(HeadlessDesktop, WindowOptionsNameDropsAndNavigationFilter) {
    std::vector<std::string> lines;
    HeadlessDesktop d(content(), {{}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
    d.run([&](Desktop& dk, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        // The numbers are width, height, minimum width and minimum height, logged as size=1440x900
        // min=900x600.
        WindowOptions pack{"build-1", "http://127.0.0.1:1/", "Build", 1440, 900, 900, 600};
        pack.native_drag_drop = false;
        ASSERT_TRUE(dk.create_window(pack).has_value());
        WindowOptions setup{"sharing-setup", local_page_url("/sharing.html"), "Rovoze Sharing", 360, 460, 300, 380};
        // Accepts every URL; having a handler at all is what adds navigation=filtered to the line.
        setup.on_navigation = [](const DesktopRoles&, const std::string&, const std::string&) { return true; };
        ASSERT_TRUE(dk.create_window(setup).has_value());
        dk.exit(0);
    });
    // Matches whole lines, so an extra field fails too: the second window keeps the default for
    // drops and must show no drops field.
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("window-options build-1 title=Build size=1440x900 min=900x600 scripts=0 drops=page"));
    EXPECT_TRUE(has("window-options sharing-setup title=Rovoze Sharing size=360x460 min=300x380 scripts=0 navigation=filtered"));
}

TEST(HeadlessDesktop, AcceleratorsTakeTheToolkitForm) {
    struct Row { const char* in; const char* out; };
    // Single letters become lower case and F4 stays as it is. In "Ctrl++" the last plus is the key
    // itself, and one unknown modifier makes the whole result empty.
    const Row rows[] = {{"CmdOrCtrl+Q", "<Primary>q"}, {"CmdOrCtrl+Shift+O", "<Primary><Shift>o"},
                        {"Alt+F4", "<Alt>F4"}, {"Ctrl++", "<Control>plus"}, {"Bogus+Q", ""}, {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(toolkit_accelerator(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace lwcore
