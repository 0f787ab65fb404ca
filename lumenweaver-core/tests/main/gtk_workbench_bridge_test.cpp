// The real desktop under a private X server: the launcher opens pack "build", whose backend (a page
// server) shows a workbench page that keeps its setup state and lists its windows through the real
// bridge. The window's picture is kept in the build folder as workbench-bridge.png.
#include <gtest/gtest.h>

#include "main/shell_links.hpp"
#include "support/fake_service.hpp"
#include "support/gtk_shell.hpp"
#include "support/page_server.hpp"
#include "support/shell_sandbox.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "windows/window_works.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

constexpr const char* kWorkbenchPage = R"(<!doctype html>
<html><head><title>Build workbench</title></head><body>waiting<script>
window.lwReport = (async () => {
  const d = window.lwcodeDesktop;
  if (!d) return 'no bridge';
  const state = await d.setSetupState({ completed: true, reason: 'R', step: 3 });
  const windows = await d.listWindows();
  const text = JSON.stringify({ state: [state.completed, state.reason, state.step],
                                windows: windows.map(w => [w.windowId, w.port, w.workspaceName, w.isCurrent]) });
  document.body.textContent = text;
  return text;
})().catch(e => 'failed: ' + e);
</script></body></html>
)";

TEST(GtkWorkbenchBridge, TheBuildPageKeepsItsSetupStateAndListsItsWindow) {
    test::DesktopSession session("lw-gtk-workbench");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const test::TempDir& home = session.home();
    // The backend is already serving when the launcher asks: the shell attaches to it.
    test::PageServer backend({{"/", kWorkbenchPage}, {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);

    auto inst = test::development_installation(home.path());
    PackSpec build;
    build.id = "build";
    build.name = "LW Code Build";
    build.port = backend.port();
    build.entry = "server.js";
    build.health = "/health";
    test::write_fake_service(inst->resource_dir / "packs" / "build" / "server.js");
    inst->manifest.packs.push_back(build);
    const auto env = platform::Environment::of({{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}});
    auto services = test::shell_services_over(inst, env);

    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string port = std::to_string(backend.port());
    const std::string label = "build-" + port;
    const std::string shot = fdn::test::build_dir() + "/lumenweaver-core/workbench-bridge.png";
    std::filesystem::remove(shot);

    std::string report, opened, failure;
    bool looked = false;
    desktop.set_window_event_handler([&](Desktop& d, WindowEvent& ev) {
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label || looked) return;
        looked = true;
        d.evaluate(label, "return await window.lwReport;", [&](fdn::Result<std::string> r) {
            if (r) report = *r;
            else failure = "workbench page: " + r.error().text;
            d.snapshot_png(label, shot, [&](fdn::Result<void> s) {
                if (!s) failure = "snapshot: " + s.error().text;
                d.exit(0);
            });
        });
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [&, handle, services] {
            auto reply = open_pack_destination(*handle, destination_services(*services), "build", std::nullopt);
            opened = reply ? fdn::json::to_compact(*reply) : reply.error().text;
        });
    });
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(opened, R"({"ok":true,"port":)" + port + R"(,"reused":false})");
    EXPECT_EQ(report, R"("{\"state\":[true,\"R\",3],\"windows\":[[\")" + label + R"(\",)" + port +
                          R"(,\"Empty Window\",true]]}")");
    EXPECT_NE(test::read_file(inst->data_dir / "desktop-setup-state-build.json").find("\"step\": 3\n}\n"),
              std::string::npos);
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u);
}

}  // namespace
}  // namespace lwcore
