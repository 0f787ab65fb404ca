// The headless desktop follows the same rules as the real one: page calls take the permission check
// with the window's own URL, framework commands answer from the desktop layer, and run events decide
// whether closing the last window ends the loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_headless.hpp"

namespace lwcore {
namespace {

// Runs a HeadlessDesktop in the test's own thread and judges it by three things: the answers given
// to pages, the text lines it writes for what it did, and the code run() returns. The
// configuration and the content made from it are built once and shared by the tests, while each
// desktop is new. In the first two tests the callback given to run() creates windows on Ready, and
// the loop goes on until an exit is asked for and not prevented. The last two tests need no
// desktop and check URL and accelerator rules from tables.
std::shared_ptr<const AppContext> context() {
    static auto ctx = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    return ctx;
}

// Made from the same context the page call handler gets, so the desktop and the permission check
// work from one configuration.
std::shared_ptr<const DesktopContent> content() {
    static auto made = std::make_shared<const DesktopContent>(desktop_content(*context()));
    return made;
}

TEST(HeadlessDesktop, PageCallsAreCheckedWithTheWindowsOwnUrl) {
    std::vector<std::string> lines;
    // The scripted dialog answer is an index into the buttons: 1 picks the second, so the row
    // offering Stay and Quit gets Quit.
    HeadlessDesktop d(content(), {{std::optional<std::size_t>(1)}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
    d.set_page_call_handler(page_call_handler(context(), invoke_handler));
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("lw-open-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string notes = (dir / "notes.txt").string(), tool = (dir / "tool").string(),
                      entry = (dir / "app.desktop").string();
    for (const auto& f : {notes, tool, entry}) std::ofstream(f) << "x";
    std::filesystem::permissions(notes, std::filesystem::perms(0644));
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    // No execute bit here, and yet the table expects a refusal: a .desktop entry is refused for
    // what it is, while tool is refused for its mode 0755. The modes are set explicitly because
    // the umask would otherwise decide them.
    std::filesystem::permissions(entry, std::filesystem::perms(0644));
    auto path_arg = [](const std::string& p) { return "{\"path\":\"" + p + "\"}"; };
    struct Row { std::string label, command, args, expect; };
    // The error text shows how far a call got. "not allowed by ACL" means the permission check
    // stopped it, while "not available yet" means it passed the check and was turned down behind
    // it. So work, at a loopback address, may ask for desktop_pick_directory. No window named evil
    // or gone is created, so they have no URL to be checked with and are refused even list_packs,
    // which home may call.
    const Row rows[] = {
        {"home", "plugin:app|name", "{}", "ok \"Lumenweaver\""},
        {"home", "plugin:app|version", "{}", "ok \"1.3.114\""},
        {"home", "list_packs", "{}", "error command list_packs is not available yet"},
        {"home", "authority_role_set", "{}", "error Command authority_role_set not allowed by ACL"},
        {"home", "plugin:window|close", "{}", "error Command plugin:window|close not allowed by ACL"},
        {"home", "plugin:image|new", "{}", "error Command plugin:image|new not found"},
        {"home", "plugin:window|title", "{}", "ok \"Lumenweaver\""},
        {"home", "plugin:window|get_all_windows", "{}", "ok [\"home\",\"work\"]"},
        {"home", "plugin:opener|open_path", "{\"path\":\"relative/file\"}", "error path must be absolute"},
        {"home", "plugin:opener|open_path", path_arg(tool), "error refusing to open an executable file: " + tool},
        {"home", "plugin:opener|open_path", path_arg(entry), "error refusing to open an executable file: " + entry},
        {"home", "plugin:opener|open_path", path_arg(notes), "ok null"},
        {"home", "plugin:opener|reveal_item_in_dir", path_arg(tool), "ok null"},
        {"home", "plugin:dialog|message", "{\"message\":\"Quit?\",\"buttons\":[\"Stay\",\"Quit\"]}", "ok \"Quit\""},
        {"home", "plugin:event|emit", "{\"event\":\"lw:x\",\"payload\":{\"a\":1}}", "ok null"},
        {"work", "desktop_pick_directory", "{}", "error command desktop_pick_directory is not available yet"},
        {"evil", "list_packs", "{}", "error Command list_packs not allowed by ACL"},
        {"gone", "list_packs", "{}", "error Command list_packs not allowed by ACL"},
    };
    std::vector<std::string> got;
    int code = d.run([&](Desktop& dk, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        // Both windows must exist before the first call, since the check looks up the caller's URL
        // and get_all_windows has to list home and work.
        ASSERT_TRUE(dk.create_window({"home", local_page_url("/index.html")}).has_value());
        ASSERT_TRUE(dk.create_window({"work", "http://127.0.0.1:3000/"}).has_value());
        for (const auto& r : rows)
            d.page_invoke(r.label, r.command, r.args, [&](fdn::Result<std::string> v) {
                got.push_back(v ? "ok " + *v : "error " + v.error().text);
                // Whichever answer comes last ends the loop, so exit can't cut off a dialog still
                // to be answered. A row that got no answer would keep the loop running.
                if (got.size() == std::size(rows)) dk.exit(0);
            });
    });
    EXPECT_EQ(code, 0);
    // Blocking dialogs answer later, on the loop; compare as sets of answers per row.
    ASSERT_EQ(got.size(), std::size(rows));
    for (const auto& r : rows) EXPECT_NE(std::find(got.begin(), got.end(), r.expect), got.end()) << r.command;
    // An "ok null" doesn't show that anything happened. These lines do, with the payload and the
    // full paths that reached the desktop.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event home lw:x {\"a\":1}"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dialog Lumenweaver: Quit?"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "open-path " + notes), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reveal-path " + tool), lines.end());
    std::filesystem::remove_all(dir);
}

TEST(HeadlessDesktop, ClosingTheLastWindowAsksToExitWithoutCode) {
    struct Row { bool prevent; int expect_code; bool still_running_after_close; };
    // With prevent set, closing home raises a request without a code, which is held back; the
    // posted exit(7) then raises a second one, and run() returns 7 after two requests. Without it
    // the first request ends the loop with 0 and the posted call has no effect.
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
                // Tests whether a code is present, not whether it is zero. Holding back the coded
                // request as well would keep exit(7) from ending the loop.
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
    // Letters become lower case even with Shift, while F4 keeps its form. In "Ctrl++" the first
    // plus separates and the second is the key, written as plus. An unknown modifier gives an
    // empty string for the whole accelerator, not one with the modifier dropped.
    const Row rows[] = {{"CmdOrCtrl+Q", "<Primary>q"}, {"CmdOrCtrl+Shift+O", "<Primary><Shift>o"},
                        {"Alt+F4", "<Alt>F4"}, {"Ctrl++", "<Control>plus"}, {"Bogus+Q", ""}, {"", ""}};
    for (const auto& r : rows) EXPECT_EQ(toolkit_accelerator(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace lwcore
