// Framework commands on the real desktop under a private X server, called by the page itself through
// the page API: window queries and dragging, the path module, a PNG decoded by the toolkit, a
// window menu built by the page, and the updater's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_gtk.hpp"
#include "support/desktop_content.hpp"
#include "support/desktop_watchdog.hpp"
#include "support/eventually.hpp"
#include "support/shell_services.hpp"
#include "support/xvfb.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// The loop drives the whole test: Ready opens the window, the first PageLoaded runs the script,
// and the script's callback stores the outcome and calls exit. The checks run after run has
// returned, on strings filled inside the loop.
TEST(GtkFrameworkCommands, APageCallsTheFrameworkModules) {
    test::DesktopSession session("lw-gtk-fw");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const fdn::test::TempDir& home = session.home();

    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(test::shown_content(*context));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    // The shell's services hold the session's folders, as the entry would hand them down.
    auto services = test::test_shell_services(
        home / "data", {.env = {{"HOME", home.path().string()}, {"XDG_DATA_HOME", (home / "data").string()}}});
    // Set before run, so the page's first invoke already finds a handler.
    desktop.set_page_call_handler(page_call_handler(context, make_invoke_handler(*services), services->env));

    const std::string icon = fdn::test::source_dir() + "/lumenweaver-core/icons/icon.png";
    std::string probe, failure;
    test::DesktopWatchdog watchdog(desktop);
    // Keeps the script to one run, even if the page reports loading again.
    bool probed = false;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || probed) return;
        probed = true;
        // Calls that may be refused turn the rejection into a value, so a refusal shows up in the
        // compared text; a rejection of any other call ends the script early. The raw string is
        // closed and reopened to splice in the icon's path.
        d.evaluate("home", R"JS(
            const i = window.__LUMENWEAVER__.core.invoke;
            const out = {};
            out.title = await i('plugin:window|title');
            out.visible = await i('plugin:window|is_visible');
            out.drag = await i('plugin:window|start_dragging').then(v => v, e => 'error: ' + e);
            out.appData = await i('plugin:path|resolve_directory', { directory: 14 });
            const rid = await i('plugin:image|from_path', { path: ')JS" + icon + R"JS(' });
            out.image = await i('plugin:image|size', { rid });
            out.pixels = (await i('plugin:image|rgba', { rid })).length;
            // A header that declares 100000 x 100000 pixels is refused before any decoding.
            out.huge = await i('plugin:image|from_bytes', { bytes: [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72,
                68, 82, 0, 1, 134, 160, 0, 1, 134, 160] }).then(v => v, e => e);
            out.monitors = (await i('plugin:window|available_monitors')).length;
            const menu = await i('plugin:menu|new', { kind: 'Menu', options: { items: [{ id: 'x', text: 'X' }] } });
            out.menu = await i('plugin:menu|set_as_window_menu', { rid: menu.rid });
            out.update = await i('plugin:updater|check').then(v => v, e => e);
            return out;
        )JS", [&](fdn::Result<std::string> r) {
            if (r) probe = *r;
            else failure = r.error().text;
            // Exits with 0 on failure too, so a script error is caught by the check on failure,
            // not by the exit code.
            d.exit(0);
        });
    });
    int code = desktop.run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        // The title given here is the one the script reads back as out.title.
        auto created = d.create_window({"home", local_page_url("/index.html"), "Lumenweaver", 800, 500});
        if (!created) {
            failure = created.error().text;
            // Code 3 tells a window that was not created from a script that failed, which exits
            // with 0.
            d.exit(3);
        }
    });
    watchdog.finish();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    // Compared as one text, so the order in which the script sets its keys matters. The icon is 64
    // x 64 at four bytes a pixel, hence 64 * 64 * 4 = 16384. In the declared header, 0, 1, 134,
    // 160 is 0x000186A0, or 100000, on both sides, far above the 4096 the message names.
    const std::string expected = R"({"title":"Lumenweaver","visible":true,"drag":null,"appData":")" +
                                 (home / "data").string() +
                                 R"(/Lumenweaver","image":{"height":64,"width":64},"pixels":16384,)"
                                 R"("huge":"the image is larger than 4096 pixels on a side","monitors":1,)"
                                 R"("menu":null,"update":"updater unavailable: updater public key is invalid: no comment line"})";
    EXPECT_EQ(probe, expected);
}

}  // namespace
}  // namespace lwcore
