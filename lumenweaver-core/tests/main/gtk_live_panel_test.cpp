// The real desktop under a private X server: a Sharing link opens the gateway's live panel in the
// "sharing" window, where the panel renews its ticket and reports its session through the page bridge;
// the same page served on /panel/ is refused both.
#include <gtest/gtest.h>

#include "desktop_helpers/window_helpers.hpp"
#include "main/shell_links.hpp"
#include "support/fake_gateway.hpp"
#include "support/gtk_shell.hpp"
#include "support/shell_sandbox.hpp"
#include "support/shell_services.hpp"
#include "support/xvfb.hpp"

namespace lwcore {
namespace {

TEST(GtkLivePanel, ThePanelRenewsItsTicketThroughThePageBridgeAndASlashedPathIsRefused) {
    test::DesktopSession session("lw-gtk-panel");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const test::TempDir& home = session.home();
    test::write_file(home / "worker" / "config.json", R"({"session":"devtok"})");
    test::FakeGateway gateway("devtok");
    gateway.answer("/api/local/panel-ticket", {200, R"({"ticket":"pnl_Ab1","panelPath":"/panel?ticket=pnl_Ab1"})"});
    gateway.serve_panel();
    const std::string origin = gateway.origin();

    auto inst = test::development_installation(home.path());
    const auto env = platform::Environment::of({{"HOME", home.path().string()},
                                                {"PATH", "/usr/bin:/bin"},
                                                {"ROVOZE_WORKER_HOME", (home / "worker").string()},
                                                {"ROVOZE_GATEWAY_PORT", std::to_string(gateway.port())}});
    auto services = test::shell_services_over(inst, env);

    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string label(kSharingLabel);

    // What the page's calls gave, on /panel and then on /panel/.
    std::vector<std::string> outcomes;
    std::string failure;
    desktop.set_window_event_handler([&](Desktop& d, WindowEvent& ev) {
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label) return;
        d.evaluate(label, "return { at: location.pathname, calls: await window.panelCalls };",
                   [&](fdn::Result<std::string> r) {
                       if (!r) failure = "panel page: " + r.error().text;
                       else outcomes.push_back(*r);
                       if (outcomes.size() != 1 || !r) return d.exit(0);
                       if (auto moved = d.navigate(label, origin + "/panel/?ticket=pnl_Ab1"); !moved) {
                           failure = "navigate: " + moved.error().text;
                           d.exit(0);
                       }
                   });
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [handle, services] {
            dispatch_deep_link(*handle, services, "lumenweaver://sharing?action=open-sharing");
        });
    });
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");

    const std::string refused = R"({"error":"this command is available only to the Rovoze Sharing panel this device opened"})";
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            R"({"at":"/panel","calls":{"renewed":{"ok":{"ticket":"pnl_Ab1"}},"reported":{"ok":null}}})",
                            R"({"at":"/panel/","calls":{"renewed":)" + refused + R"(,"reported":)" + refused + "}}",
                        }));
    // One ticket for the window, one for the panel's renewal, each with the device token.
    std::size_t tickets = 0;
    for (const auto& r : gateway.requests())
        if (r.path == "/api/local/panel-ticket" && r.header("x-device-token") == "devtok") ++tickets;
    EXPECT_EQ(tickets, 2u);
}

}  // namespace
}  // namespace lwcore
