// A Flow workbench on the real desktop under a private X server opens one of its apps through the
// desktop bridge; the app window shows the backend's app page (its picture is kept in the build
// folder as app-window.png).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_gtk.hpp"
#include "support/desktop_content.hpp"
#include "support/eventually.hpp"
#include "support/page_server.hpp"
#include "support/shell_services.hpp"
#include "support/xvfb.hpp"
#include "windows/bridge_scripts.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// Runs a page call from end to end: a script in the Flow window calls the bridge, a second window
// opens, and that window's page is read and photographed. The test is driven by page loads. Ready
// creates the Flow window, its load sends the bridge call, and the load of the app window starts
// the reading, the picture and the exit. The callbacks store their results in locals that are
// compared after the loop has ended.
TEST(GtkAppWindows, AFlowWindowOpensAnAppWindowThatShowsItsPage) {
    test::DesktopSession session("lw-gtk-app");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const fdn::test::TempDir& home = session.home();

    test::PageServer backend({
        {"/", "<!doctype html><title>Flow</title><h1>Flow workbench</h1>"},
        {"/app-browser/",
         "<!doctype html><title>Apps</title><body style='background:#2b6cb0;color:white;font:32px sans-serif'>"
         "<h1 id=app>App browser</h1><script>document.getElementById('app').textContent = 'App ' + "
         "new URLSearchParams(location.search).get('appId');</script>"},
    });
    ASSERT_NE(backend.port(), 0);
    const std::string port = std::to_string(backend.port());
    const std::string flow = "flow-" + port, app = "flowapp-" + port + "-1";

    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(test::shown_content(*context));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    auto services = test::test_shell_services(home / "data");
    desktop.set_page_call_handler(page_call_handler(context, make_invoke_handler(*services), services->env));
    register_workbench_window(*services->bridge, flow, "flow", backend.port());

    const fdn::test::KeptPicture kept("app-window.png");
    const std::string shot = kept.path();
    std::string opened, shown, title, failure;
    std::atomic<bool> done{false};
    // Ends the loop with code 99 if the run has not finished in 90 seconds, so a page that never
    // loads fails the test instead of blocking it.
    std::thread watchdog([&] {
        if (!fdn::test::eventually([&] { return done.load(); }, std::chrono::seconds(90))) desktop.exit(99);
    });
    // Each window is scripted once, even if its page reports a load again.
    bool asked = false, looked = false;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded) return;
        if (ev.label == flow && !asked) {
            asked = true;
            d.evaluate(flow, R"JS(
                const bridge = window.lwcodeDesktop;
                const reply = await bridge.openAppWindow({ appId: 'a b&c', title: 'Demo App' });
                return { frozen: Object.isFrozen(bridge), platform: bridge.platform, shell: bridge.shell, reply };
            )JS", [&](fdn::Result<std::string> r) {
                if (r) opened = *r;
                else failure = "flow page: " + r.error().text;
                // Success does not exit here: the loop has to go on until the app window has
                // loaded.
                if (!r) d.exit(3);
            });
        } else if (ev.label == app && !looked) {
            looked = true;
            title = d.window_title(app).value_or("");
            d.evaluate(app, R"JS(
                return { text: document.getElementById('app').textContent, href: location.href,
                         confirm: window.confirm.constructor.name };
            )JS", [&](fdn::Result<std::string> r) {
                if (r) shown = *r;
                else failure = "app page: " + r.error().text;
                // The exit waits for the snapshot's callback, as the picture is made
                // asynchronously. The code is 0 even when the snapshot fails; the failure text
                // then fails the test.
                d.snapshot_png(app, shot, [&](fdn::Result<void> s) {
                    if (!s) failure = "snapshot: " + s.error().text;
                    d.exit(0);
                });
            });
        }
    });
    int code = desktop.run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        WindowOptions o{flow, "http://127.0.0.1:" + port + "/", "Flow", 900, 600};
        o.scripts = {bridge_init_script("1.3.114"), std::string(confirm_dialog_script())};
        if (auto created = d.create_window(o); !created) {
            failure = created.error().text;
            d.exit(3);
        }
    });
    // Set before the join, which would otherwise last until the 90 seconds are over.
    done = true;
    watchdog.join();
    (void)services->pool->wait_drained(std::chrono::milliseconds(10'000));
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(opened, R"({"frozen":true,"platform":"linux","shell":"lumenweaver","reply":{"ok":true,"windowId":")" + app +
                          R"(","port":)" + port + "}}");
    // The id "a b&c" travels as a+b%26c and is decoded by the page. A browser's own confirm would
    // report "Function", so "AsyncFunction" shows that it was replaced in the app window too.
    EXPECT_EQ(shown, R"({"text":"App a b&c","href":"http://127.0.0.1:)" + port +
                         R"(/app-browser/?focus=1&appId=a+b%26c","confirm":"AsyncFunction"})");
    EXPECT_EQ(title, "Demo App");
    // A missing picture counts as 0 bytes, as file_size would throw for it.
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u);
}

}  // namespace
}  // namespace lwcore
