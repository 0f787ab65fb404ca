// The real desktop under a private X server: a Sharing link opens the gateway's live panel in the
// "sharing" window, where the panel renews its ticket and reports its session through the page bridge;
// the same page served on /panel/ is refused both, and a frame of another origin inside the panel
// never reaches the bridge.
#include <gtest/gtest.h>

#include "desktop_helpers/window_helpers.hpp"
#include "main/shell_links.hpp"
#include "support/fake_gateway.hpp"
#include "support/gtk_shell.hpp"
#include "support/page_server.hpp"
#include "support/shell_sandbox.hpp"
#include "support/shell_services.hpp"
#include "support/xvfb.hpp"

namespace lwcore {
namespace {

// A worker home signed in with "devtok", a gateway that answers panel tickets, and the GTK shell over
// them; the test chooses the panel page.
class GtkLivePanel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(session_.display().empty()) << "Xvfb did not start";
        const fdn::test::TempDir& home = session_.home();
        test::write_file(home / "worker" / "config.json", R"({"session":"devtok"})");
        gateway_.answer("/api/local/panel-ticket", {200, R"({"ticket":"pnl_Ab1","panelPath":"/panel?ticket=pnl_Ab1"})"});
        const auto env = platform::Environment::of({{"HOME", home.path().string()},
                                                    {"PATH", "/usr/bin:/bin"},
                                                    {"ROVOZE_WORKER_HOME", (home / "worker").string()},
                                                    {"ROVOZE_GATEWAY_PORT", std::to_string(gateway_.port())}});
        services_ = test::shell_services_over(test::development_installation(home.path()), env);
        auto shell = test::make_gtk_shell(services_);
        ASSERT_TRUE(shell.has_value()) << shell.error().text;
        shell_ = std::move(*shell);
    }

    // Runs the desktop, opening the Sharing window from its link once it is ready.
    int run_opening_sharing() {
        auto handle = shell_.handle;
        auto services = services_;
        int code = test::run_with_watchdog(*shell_.desktop, [handle, services](Desktop&, RunEvent& ev) {
            if (ev.kind != RunEventKind::Ready) return;
            (void)start_blocking_task(*handle, [handle, services] {
                dispatch_deep_link(*handle, services, "lumenweaver://sharing?action=open-sharing");
            });
        });
        (void)services_->pool->wait_drained(std::chrono::milliseconds(30'000));
        return code;
    }

    // Panel-ticket requests that carried the device token.
    std::size_t tickets() const {
        std::size_t n = 0;
        for (const auto& r : gateway_.requests())
            if (r.path == "/api/local/panel-ticket" && r.header("x-device-token") == "devtok") ++n;
        return n;
    }

    test::DesktopSession session_{"lw-gtk-panel"};
    test::FakeGateway gateway_{"devtok"};
    std::shared_ptr<ShellServices> services_;
    test::GtkShell shell_;
};

TEST_F(GtkLivePanel, ThePanelRenewsItsTicketThroughThePageBridgeAndASlashedPathIsRefused) {
    gateway_.serve_panel();
    const std::string origin = gateway_.origin();
    Desktop& desktop = *shell_.desktop;
    const std::string label(kSharingLabel);

    // What the page's calls gave, on /panel and then on /panel/.
    std::vector<std::string> outcomes;
    std::string failure;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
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
    EXPECT_EQ(run_opening_sharing(), 0) << failure;
    EXPECT_EQ(failure, "");

    const std::string refused = R"({"error":"this command is available only to the Rovoze Sharing panel this device opened"})";
    EXPECT_EQ(outcomes, (std::vector<std::string>{
                            R"({"at":"/panel","calls":{"renewed":{"ok":{"ticket":"pnl_Ab1"}},"reported":{"ok":null}}})",
                            R"({"at":"/panel/","calls":{"renewed":)" + refused + R"(,"reported":)" + refused + "}}",
                        }));
    // One ticket for the window, one for the panel's renewal, each with the device token.
    EXPECT_EQ(tickets(), 2u);
}

// A frame of another port inside the panel calls what the panel may call, and pauses sharing, on the
// message channel itself; the panel's own calls still go through.
TEST_F(GtkLivePanel, AFrameInsideThePanelNeverReachesTheBridge) {
    test::PageServer other(std::map<std::string, std::string>{{"/frame", R"(<!doctype html><html><body>frame<script>
(async () => {
  const lw = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lw;
  const direct = async (cmd, args) => {
    if (!lw) return 'no channel';
    try {
      const r = await lw.postMessage({ cmd, args: JSON.stringify(args), bytes: false });
      return r && r.ok ? 'answered ' + r.json : 'refused: ' + (r && r.error);
    } catch (e) { return 'failed: ' + e; }
  };
  parent.postMessage([await direct('renew_sharing_panel_session', {}),
                      await direct('report_sharing_panel_session', { authorized: false }),
                      await direct('share_control', { action: 'pause' }), typeof window.__LUMENWEAVER__].join(' / '), '*');
})();
</script></body></html>)"}});
    ASSERT_NE(other.port(), 0);
    test::PeerAnswer panel{200, R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Rovoze Sharing panel</title></head><body><script>
const frameSaid = new Promise(resolve => addEventListener('message', e => resolve(String(e.data))));
window.panelCalls = (async () => {
  const call = async (command, args) => {
    try { return { ok: await window.__LUMENWEAVER__.core.invoke(command, args) }; } catch (e) { return { error: String(e) }; }
  };
  const renewed = await call('renew_sharing_panel_session');
  const reported = await call('report_sharing_panel_session', { authorized: 'ok' in renewed });
  return { renewed, reported, frame: await frameSaid };
})();
</script><iframe src="http://127.0.0.1:)" + std::to_string(other.port()) + R"(/frame"></iframe></body></html>
)", "text/html; charset=utf-8"};
    panel.open = true;
    gateway_.answer("/panel", panel);
    const std::string label(kSharingLabel);
    std::string outcome, failure;
    shell_.desktop->set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = *shell_.desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label || !outcome.empty()) return;
        d.evaluate(label, "return await window.panelCalls;", [&](fdn::Result<std::string> r) {
            if (!r) failure = "panel page: " + r.error().text;
            else outcome = *r;
            d.exit(0);
        });
    });
    EXPECT_EQ(run_opening_sharing(), 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(outcome, R"({"renewed":{"ok":{"ticket":"pnl_Ab1"}},"reported":{"ok":null},)"
                       R"("frame":"no channel / no channel / no channel / undefined"})");
    // The window's ticket and the panel's own renewal; no pause reached the gateway.
    EXPECT_EQ(tickets(), 2u);
    for (const auto& r : gateway_.requests()) EXPECT_NE(r.path, "/api/local/share-control");
}

}  // namespace
}  // namespace lwcore
