// The real desktop under a private X server: the launcher opens pack "build", whose backend (a page
// server) shows a workbench page that keeps its setup state and lists its windows through the real
// bridge, or opens the settings pages through the system's opener. The window's picture is kept in
// the build folder as workbench-bridge.png. Frames inside the page, and the page once the window shows
// another origin, are refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "main/shell_links.hpp"
#include "support/env_guard.hpp"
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

// What a run of the build page gave.
struct PageRun {
    int code = -1;
    std::string port, label;
    std::string opened;  // the launcher's reply
    std::string report;  // the page's `window.lwReport`
    std::string failure;
    std::string setup_state;  // the pack's setup-state file, read before its folder goes
};

// The launcher opens pack "build", whose backend (already serving when the launcher asks, so the shell
// attaches to it) serves `page`; once it has loaded, its report is read and, with `shot`, the window's
// picture kept there.
PageRun run_build_page(const std::string& page, const std::string& shot = {}) {
    PageRun run;
    test::DesktopSession session("lw-gtk-workbench");
    if (session.display().empty()) {
        run.failure = "Xvfb did not start";
        return run;
    }
    const fdn::test::TempDir& home = session.home();
    test::PageServer backend({{"/", page}, {"/health", "{}"}});
    if (backend.port() == 0) {
        run.failure = "the backend did not start";
        return run;
    }

    const auto pack_shell = test::build_pack_shell(home.path(), backend.port());
    const auto& inst = pack_shell.inst;
    const auto& services = pack_shell.services;

    auto shell = test::make_gtk_shell(services);
    if (!shell) {
        run.failure = shell.error().text;
        return run;
    }
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    run.port = std::to_string(backend.port());
    run.label = "build-" + run.port;
    if (!shot.empty()) std::filesystem::remove(shot);

    bool looked = false;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != run.label || looked) return;
        looked = true;
        d.evaluate(run.label, "return await window.lwReport;", [&](fdn::Result<std::string> r) {
            if (r) run.report = *r;
            else run.failure = "workbench page: " + r.error().text;
            if (shot.empty()) return d.exit(0);
            d.snapshot_png(run.label, shot, [&](fdn::Result<void> s) {
                if (!s) run.failure = "snapshot: " + s.error().text;
                d.exit(0);
            });
        });
    });
    run.code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [&, handle, services] {
            auto reply = open_pack_destination(*handle, destination_services(*services), "build", std::nullopt);
            run.opened = reply ? fdn::json::to_compact(*reply) : reply.error().text;
        });
    });
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    const auto state_file = inst->data_dir / "desktop-setup-state-build.json";
    if (std::filesystem::exists(state_file)) run.setup_state = test::read_file(state_file);
    return run;
}

TEST(GtkWorkbenchBridge, TheBuildPageKeepsItsSetupStateAndListsItsWindow) {
    const std::string shot = fdn::test::build_dir() + "/lumenweaver-core/workbench-bridge.png";
    const PageRun run = run_build_page(kWorkbenchPage, shot);
    ASSERT_NE(run.failure, "Xvfb did not start");
    EXPECT_EQ(run.code, 0) << run.failure;
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.opened, R"({"ok":true,"port":)" + run.port + R"(,"reused":false})");
    EXPECT_EQ(run.report, R"("{\"state\":[true,\"R\",3],\"windows\":[[\")" + run.label + R"(\",)" + run.port +
                              R"(,\"Empty Window\",true]]}")");
    EXPECT_NE(run.setup_state.find("\"step\": 3\n}\n"), std::string::npos) << run.setup_state;
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0u, 1000u);
}

// A frame's script tries the roads to the shell it can see: the message channel itself, the page API
// and workbench object of its own window, and the top document. It tells the page what it got.
constexpr const char* kFramePage = R"(<!doctype html>
<html><body>frame<script>
(async () => {
  const name = new URLSearchParams(location.search).get('name');
  const lw = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lw;
  const direct = async (cmd, args) => {
    if (!lw) return 'no channel';
    try {
      const r = await lw.postMessage({ cmd, args: JSON.stringify(args), bytes: false });
      return r && r.ok ? 'answered' : 'refused: ' + (r && r.error);
    } catch (e) { return 'failed: ' + e; }
  };
  const set = await direct('desktop_set_setup_state', { payload: { completed: false, reason: 'frame', step: 99 } });
  const list = await direct('desktop_list_windows', {});
  let top;
  try { top = typeof window.top.document.dispatchEvent; } catch (e) { top = e.name; }
  parent.postMessage([name, set, list, typeof window.__LUMENWEAVER__, typeof window.lwcodeDesktop, top].join(' / '), '*');
})();
</script></body></html>
)";

// A workbench page that embeds a frame of another port, one of localhost on its own port and one of
// its own origin, keeps its setup state, lists its windows and then waits for what each frame got.
std::string framed_workbench_page(std::uint16_t other_port) {
    return R"(<!doctype html>
<html><head><title>Build workbench</title></head><body><script>
const framesSaid = new Promise(resolve => {
  const said = [];
  addEventListener('message', e => { said.push(String(e.data)); if (said.length === 3) resolve(said.sort()); });
});
for (const src of ['http://127.0.0.1:)" + std::to_string(other_port) + R"(/frame?name=another-port',
                   'http://localhost:' + location.port + '/frame?name=localhost', '/frame?name=same-origin']) {
  const frame = document.createElement('iframe');
  frame.src = src;
  document.body.appendChild(frame);
}
window.lwReport = (async () => {
  const d = window.lwcodeDesktop;
  if (!d) return 'no bridge';
  const state = await d.setSetupState({ completed: true, reason: location.host, step: 3 });
  const windows = await d.listWindows();
  return [state.reason, state.step, windows.length, ...await framesSaid].join(' | ');
})().catch(e => 'failed: ' + e);
</script></body></html>
)";
}

TEST(GtkWorkbenchBridge, OnlyTheTopFramesOwnPageReachesTheBridge) {
    test::DesktopSession session("lw-gtk-frames");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const fdn::test::TempDir& home = session.home();
    test::PageServer other(std::map<std::string, std::string>{{"/frame", kFramePage}});
    ASSERT_NE(other.port(), 0);
    test::PageServer backend({{"/", framed_workbench_page(other.port())}, {"/frame", kFramePage}, {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);

    const auto pack_shell = test::build_pack_shell(home.path(), backend.port());
    const auto& inst = pack_shell.inst;
    const auto& services = pack_shell.services;

    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string port = std::to_string(backend.port());
    const std::string label = "build-" + port;

    // What the page reported at its own address, then at http://localhost:<port>/, where the window
    // was sent afterwards.
    std::vector<std::string> reports;
    std::string failure;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label) return;
        d.evaluate(label, "return await window.lwReport;", [&](fdn::Result<std::string> r) {
            if (!r) failure = "workbench page: " + r.error().text;
            else reports.push_back(*r);
            if (reports.size() != 1 || !r) return d.exit(0);
            if (auto moved = d.navigate(label, "http://localhost:" + port + "/"); !moved) {
                failure = "navigate: " + moved.error().text;
                d.exit(0);
            }
        });
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [&, handle, services] {
            auto reply = open_pack_destination(*handle, destination_services(*services), "build", std::nullopt);
            if (!reply) failure = "open: " + reply.error().text;
        });
    });
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    // Only the top frame's own page gets an answer. A frame of its own origin may reach the top
    // document, which is its page's own; frames of other origins cannot.
    EXPECT_EQ(reports, (std::vector<std::string>{
                           "\"127.0.0.1:" + port + " | 3 | 1"
                           " | another-port / no channel / no channel / undefined / undefined / SecurityError"
                           " | localhost / no channel / no channel / undefined / undefined / SecurityError"
                           " | same-origin / no channel / no channel / undefined / undefined / function\"",
                           "\"failed: desktop bridge refused a caller that is not its own workbench page\"",
                       }));
    const std::string state = test::read_file(inst->data_dir / "desktop-setup-state-build.json");
    EXPECT_NE(state.find("\"reason\": \"127.0.0.1:" + port + "\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"step\": 3\n}\n"), std::string::npos) << state;
}

// Each settings page, in turn: the reply, or the rejection's text.
constexpr const char* kPermissionSettingsPage = R"(<!doctype html>
<html><head><title>Build workbench</title></head><body>waiting<script>
window.lwReport = (async () => {
  const d = window.lwcodeDesktop;
  if (!d) return 'no bridge';
  const answers = [];
  for (const kind of ['files', 'screen', 'other']) {
    try { answers.push(JSON.stringify(await d.openPermissionSettings({ kind }))); }
    catch (e) { answers.push('rejected: ' + (e && e.message ? e.message : e)); }
  }
  return answers.join('\n');
})().catch(e => 'failed: ' + e);
</script></body></html>
)";

// The system's opener is waited for: its failure is the command's, its success the reply, and one
// still running after a while (one that stays with what it started) counts as having taken the page.
TEST(GtkWorkbenchBridge, ASettingsPageThatNothingOpensIsRejected) {
    fdn::test::TempDir bin("lw-gtk-opener");
    const auto noted = bin / "opened";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << noted.string() << "'\n"
               << "case \"$1\" in\n"
               << "  *broadfilesystemaccess) echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3 ;;\n"
               << "  *graphicscaptureprogrammatic) exit 0 ;;\n"
               << "  *) exec sleep 6 >/dev/null 2>&1 ;;\n"
               << "esac\n";
    }
    ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
    test::EnvGuard path;
    path.set("PATH", bin.path().string() + ":/usr/bin:/bin");

    const PageRun run = run_build_page(kPermissionSettingsPage);
    ASSERT_NE(run.failure, "Xvfb did not start");
    EXPECT_EQ(run.code, 0) << run.failure;
    EXPECT_EQ(run.failure, "");
    const std::string answers[] = {
        "rejected: cannot open Rovoze website: no application is set to open this address (xdg-open exit code 3)",
        R"({"ok":true,"url":"ms-settings:privacy-graphicscaptureprogrammatic"})",
        R"({"ok":true,"url":"ms-settings:privacy"})",
    };
    std::string expected;
    for (const auto& a : answers) expected += (expected.empty() ? "" : "\n") + a;
    const auto report = fdn::json::parse_value(run.report);
    ASSERT_TRUE(report && report->is_string()) << run.report;
    EXPECT_EQ(report->as_string(), expected);
    EXPECT_EQ(test::read_file(noted),
              "ms-settings:privacy-broadfilesystemaccess\nms-settings:privacy-graphicscaptureprogrammatic\n"
              "ms-settings:privacy\n");
}

}  // namespace
}  // namespace lwcore
