// The real desktop under a private X server: a link asks for the workflow editor, the shell starts
// pack "build" and opens its window on the service's page (its picture is kept in the build folder as
// build-window.png).
#include <gtest/gtest.h>

#include "main/shell_links.hpp"
#include "support/fake_service.hpp"
#include "support/gtk_shell.hpp"
#include "support/loopback.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// Once the loop runs, callbacks carry the test: Ready starts the link, the page load in the build
// window triggers the script, its answer triggers the picture, and the picture's end calls exit.
// The expectations read what those callbacks stored, after the loop has returned.
TEST(GtkShellLinks, ALinkOpensTheBuildWindowOnItsService) {
    test::DesktopSession session("lw-gtk-links");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const fdn::test::TempDir& home = session.home();

    // The fake answers every path with this text.
    const fdn::test::ReservedPort build_port;
    const auto pack_shell = test::build_pack_shell(home.path(), build_port.port(),
                                                   std::vector<std::string>{"--port={port}", "--body=Build workbench"});
    const auto& inst = pack_shell.inst;
    const auto& services = pack_shell.services;
    const PackSpec& build = inst->manifest.packs.back();

    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string label = "build-" + std::to_string(build.port);
    const fdn::test::KeptPicture kept("build-window.png");
    const std::string shot = kept.path();

    std::string shown, title, failure;
    bool looked = false;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        // Acts on the first load of this window alone; a second load would otherwise start the
        // script, picture and exit again.
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label || looked) return;
        looked = true;
        title = d.window_title(label).value_or("");
        d.evaluate(label, "return { text: document.body.innerText.trim(), href: location.href };",
                   [&](fdn::Result<std::string> r) {
                       // A failed script still goes on to the picture, because the exit that ends
                       // the loop is called from there.
                       if (r) shown = *r;
                       else failure = "build page: " + r.error().text;
                       d.snapshot_png(label, shot, [&](fdn::Result<void> s) {
                           if (!s) failure = "snapshot: " + s.error().text;
                           d.exit(0);
                       });
                   });
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [handle, services] {
            dispatch_deep_link(*handle, services, "lumenweaver://x?action=open-flow");
        });
    });
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    // Comes after the wait on the pool, so that a link task still at work has had up to 30 seconds
    // to end before the services are stopped.
    stop_services_on_shell_exit(services->supervisor->context());
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(shown, R"({"text":"Build workbench","href":"http://127.0.0.1:)" + std::to_string(build.port) + R"(/"})");
    EXPECT_EQ(title, "LW Code Build");
    // Asks for existence first because file_size throws on a missing file; a missing picture
    // counts as 0 bytes and fails the comparison instead.
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u);
}

}  // namespace
}  // namespace lwcore
