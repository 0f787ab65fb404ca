// Page calls through the headless desktop, as a page makes them: the permission check with the
// window's own URL, the framework commands, the dispatcher.
#include "commands/page_calls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/desktop_headless.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

// The context is built from the embedded pages on the first call and kept for the life of the
// process. The desktop content and the page call handler below both take it from here, so they
// work on one and the same context.
std::shared_ptr<const AppContext> page_context() {
    static auto ctx = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    return ctx;
}

TEST(HeadlessDesktop, PageCallsAreCheckedWithTheWindowsOwnUrl) {
    std::vector<std::string> lines;
    auto content = std::make_shared<const DesktopContent>(desktop_content(*page_context()));
    // The scripted dialog answer is an index that counts from zero: with the buttons Stay and
    // Quit, answer 1 gives Quit in the dialog row below. The callback copies each line, because a
    // string_view does not own its text.
    HeadlessDesktop d(content, {{std::optional<std::size_t>(1)}, {}, [&](std::string_view l) { lines.emplace_back(l); }});
    const fdn::test::TempDir dir("lw-open");
    auto services = test::test_shell_services(dir.path());
    d.set_page_call_handler(page_call_handler(page_context(), make_invoke_handler(*services), services->env));
    const std::string notes = (dir / "notes.txt").string(), tool = (dir / "tool").string(),
                      entry = (dir / "app.desktop").string();
    for (const auto& f : {notes, tool, entry}) std::ofstream(f) << "x";
    // notes and entry get the same mode without an execute bit, yet only notes may be opened. The
    // refusal of app.desktop therefore cannot come from the mode, while that of tool goes with its
    // 0755.
    std::filesystem::permissions(notes, std::filesystem::perms(0644));
    std::filesystem::permissions(tool, std::filesystem::perms(0755));
    std::filesystem::permissions(entry, std::filesystem::perms(0644));
    // The path goes into the JSON text unescaped, so it must hold no quote or backslash.
    auto path_arg = [](const std::string& p) { return "{\"path\":\"" + p + "\"}"; };
    struct Row { std::string label, command, args, expect; };
    // A row that passes the permission check shows it by failing later or succeeding: install_pack
    // from home gets as far as its missing id. No window is created for evil or gone, and both get
    // the ACL refusal for a command name.
    const Row rows[] = {
        {"home", "plugin:app|name", "{}", "ok \"Lumenweaver\""},
        {"home", "plugin:app|version", "{}", "ok \"1.3.114\""},
        {"home", "install_pack", "{}", "error invalid args `id` for command `install_pack`: command install_pack missing required key id"},
        {"home", "authority_role_set", "{}", "error Command authority_role_set not allowed by ACL"},
        {"home", "plugin:window|close", "{}", "error Command plugin:window|close not allowed by ACL"},
        {"home", "plugin:image|new", "{}", "error missing argument rgba"},
        {"home", "plugin:window|title", "{}", "ok \"Lumenweaver\""},
        {"home", "plugin:window|get_all_windows", "{}", "ok [\"home\",\"work\"]"},
        {"home", "plugin:opener|open_path", "{\"path\":\"relative/file\"}", "error path must be absolute"},
        {"home", "plugin:opener|open_path", path_arg(tool), "error refusing to open an executable file: " + tool},
        {"home", "plugin:opener|open_path", path_arg(entry), "error refusing to open an executable file: " + entry},
        {"home", "plugin:opener|open_path", path_arg(notes), "ok null"},
        {"home", "plugin:opener|reveal_item_in_dir", path_arg(tool), "ok null"},
        {"home", "plugin:dialog|message", "{\"message\":\"Quit?\",\"buttons\":[\"Stay\",\"Quit\"]}", "ok \"Quit\""},
        {"home", "plugin:event|emit", "{\"event\":\"lw:x\",\"payload\":{\"a\":1}}", "ok null"},
        {"work", "desktop_pick_directory", "{}", "error desktop bridge is only available to Build and Flow windows"},
        {"evil", "list_packs", "{}", "error Command list_packs not allowed by ACL"},
        {"gone", "list_packs", "{}", "error Command list_packs not allowed by ACL"},
    };
    std::vector<std::string> got;
    int code = d.run([&](Desktop& dk, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        ASSERT_TRUE(dk.create_window({"home", local_page_url("/index.html")}).has_value());
        ASSERT_TRUE(dk.create_window({"work", "http://127.0.0.1:3000/"}).has_value());
        // The calls go out one after another without waiting for answers, so got fills in the
        // order of the answers, not of the rows.
        for (const auto& r : rows)
            d.page_invoke(r.label, r.command, r.args, [&](fdn::Result<std::string> v) {
                got.push_back(v ? "ok " + *v : "error " + v.error().text);
                // Whichever answer comes last ends the loop, and its exit code 0 is what run
                // returns.
                if (got.size() == std::size(rows)) dk.exit(0);
            });
    });
    EXPECT_EQ(code, 0);
    // Blocking dialogs answer later, on the loop; compare as sets of answers per row.
    ASSERT_EQ(got.size(), std::size(rows));
    for (const auto& r : rows) EXPECT_NE(std::find(got.begin(), got.end(), r.expect), got.end()) << r.command;
    // A reply of ok null does not tell what happened, so the desktop's own lines show that the
    // event, the dialog, the open and the reveal took place.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "event home lw:x {\"a\":1}"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dialog Lumenweaver: Quit?"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "open-path " + notes), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "reveal-path " + tool), lines.end());
}

}  // namespace
}  // namespace lwcore
