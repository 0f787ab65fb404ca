// The headless desktop follows the same rules as the real one: run events decide whether closing the
// last window ends the loop, and shell windows show only local pages and loopback services.
#include <gtest/gtest.h>

#include "app_config/app_config.hpp"
#include "platform/desktop_headless.hpp"

namespace lwcore {
namespace {

std::shared_ptr<const DesktopContent> content() {
    static auto made = std::make_shared<const DesktopContent>(desktop_content(build_context(PageSet::embedded())));
    return made;
}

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
                if (!ev.exit_code) ev.prevent_exit = row.prevent;
            }
        });
        EXPECT_EQ(code, row.expect_code);
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front(), std::nullopt);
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

TEST(HeadlessDesktop, AcceleratorsTakeTheToolkitForm) {
    struct Row { const char* in; const char* out; };
    const Row rows[] = {{"CmdOrCtrl+Q", "<Primary>q"}, {"CmdOrCtrl+Shift+O", "<Primary><Shift>o"},
                        {"Alt+F4", "<Alt>F4"}, {"Ctrl++", "<Control>plus"}, {"Bogus+Q", ""}, {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(toolkit_accelerator(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace lwcore
