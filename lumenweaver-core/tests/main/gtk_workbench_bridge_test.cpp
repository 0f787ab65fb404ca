// The real desktop under a private X server: the launcher opens pack "build", whose backend (a page
// server) shows a workbench page that keeps its setup state and lists its windows through the real
// bridge, or opens the settings pages through the system's opener. The window's picture is kept in
// the build folder as workbench-bridge.png. Frames inside the page, and the page once the window shows
// another origin, are refused; a frame cannot move the window to a page of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "main/shell_links.hpp"
#include "support/counting_port.hpp"
#include "support/env_guard.hpp"
#include "support/fake_service.hpp"
#include "support/gtk_shell.hpp"
#include "support/page_server.hpp"
#include "support/pointer_click.hpp"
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
    const fdn::test::KeptPicture kept("workbench-bridge.png");
    const std::string shot = kept.path();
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

// A frame's page that, with no click, tries to move its top window to a page of its own origin
// (`how`: assigning top.location, top.location.replace, or a link aimed at _top), then tells the top.
constexpr const char* kMovingFramePage = R"(<!doctype html>
<html><body>frame<script>
const q = new URLSearchParams(location.search);
const how = q.get('how'), away = location.origin + '/away?case=' + q.get('case');
try {
  if (how === 'assign') top.location = away;
  else if (how === 'replace') top.location.replace(away);
  else {
    const link = document.createElement('a');
    link.href = away;
    link.target = '_top';
    document.body.appendChild(link);
    link.click();
  }
} catch (e) {}
parent.postMessage('tried', '*');
</script></body></html>
)";

// Where a frame would move the top: once there, it tries the page API.
constexpr const char* kAwayPage = R"(<!doctype html>
<html><body>away<script>
window.lwReport = (async () => {
  const api = window.__LUMENWEAVER__;
  if (!api) return 'no page API';
  try { return JSON.stringify(await api.core.invoke('tray_autostart_set', { enabled: false })); }
  catch (e) { return 'refused: ' + e; }
})();
</script></body></html>
)";

// The frames that try, one page each: another port of 127.0.0.1 and localhost on the page's own port,
// each in every way. The page shows case N (the window opens at case 0), waits a while after its frame
// tried, and then goes on to case N+1 itself. The last case embeds a frame of an address the window
// may not show, no user acting, and a link to another such address that the test then clicks.
std::string moving_frames_page(std::uint16_t other_port, std::uint16_t outside_port) {
    return R"(<!doctype html>
<html><head><title>Build workbench</title></head><body><script>
const cases = [];
for (const host of ['http://127.0.0.1:)" + std::to_string(other_port) + R"(', 'http://localhost:' + location.port])
  for (const how of ['assign', 'replace', 'link']) cases.push(host + '/frame?how=' + how);
const n = Number(new URLSearchParams(location.search).get('case') || 0);
if (n < cases.length) {
  addEventListener('message', () => setTimeout(() => { location.href = '/?case=' + (n + 1); }, 1500));
  const frame = document.createElement('iframe');
  frame.src = cases[n] + '&case=' + n;
  document.body.appendChild(frame);
} else {
  const outside = 'https://127.0.0.1:)" + std::to_string(outside_port) + R"(/';
  const frame = document.createElement('iframe');
  frame.src = outside + 'framed';
  document.body.appendChild(frame);
  const link = document.createElement('a');
  link.id = 'outside';
  link.href = outside + 'clicked';
  document.body.appendChild(link);
}
</script></body></html>
)";
}

// Puts an xdg-open of `bin` first on PATH (while `path` lives) that notes each address it is handed in
// the file it returns, then runs the shell lines `then`.
std::filesystem::path fake_opener(const fdn::test::TempDir& bin, test::EnvGuard& path, const std::string& then = "") {
    const auto noted = bin / "opened";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << noted.string() << "'\n" << then;
    EXPECT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
    path.set("PATH", bin.path().string() + ":/usr/bin:/bin");
    return noted;
}

// A frame never moves its top window, however it tries and whatever loopback origin it is of: the
// window stays on its page, the frame's page never gets the page API (the login-start entry stays),
// and the page's own navigation still works. A frame's load opens nothing outside; a click does.
TEST(GtkWorkbenchBridge, AFrameNeverMovesItsTopWindow) {
    fdn::test::TempDir bin("lw-gtk-frames-opener");
    test::EnvGuard path;
    const auto noted = fake_opener(bin, path);

    test::DesktopSession session("lw-gtk-moving-frames");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const fdn::test::TempDir& home = session.home();
    const auto login_entry = home / ".config" / "autostart" / "Lumenweaver-Tray.desktop";
    std::filesystem::create_directories(login_entry.parent_path());
    std::ofstream(login_entry) << "[Desktop Entry]\n";

    // A port nothing may connect to: the address outside is handed to the opener, never loaded.
    test::PageServer outside(std::map<std::string, std::string>{});
    ASSERT_NE(outside.port(), 0);
    test::PageServer other(std::map<std::string, std::string>{{"/frame", kMovingFramePage}, {"/away", kAwayPage}});
    ASSERT_NE(other.port(), 0);
    test::PageServer backend({{"/", moving_frames_page(other.port(), outside.port())},
                              {"/frame", kMovingFramePage},
                              {"/away", kAwayPage},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);

    const auto pack_shell = test::build_pack_shell(home.path(), backend.port());
    const auto& services = pack_shell.services;
    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string port = std::to_string(backend.port());
    const std::string label = "build-" + port, top = "http://127.0.0.1:" + port + "/";
    const std::string last = top + "?case=6";

    // Every page the window showed; a frame's page that got there says what the page API gave it, and
    // the window is sent on to the next case.
    std::vector<std::string> shown;
    std::string failure;
    std::atomic<bool> clicked_sent{false};
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label) return;
        const std::string url = d.window_url(label).value_or("");
        shown.push_back(url);
        if (url == last) {
            // Script the test runs counts as the user's action; the run ends once the opener has it.
            d.evaluate(label, "document.getElementById('outside').click(); return true;",
                       [&](fdn::Result<std::string> r) {
                           if (!r) failure = "click: " + r.error().text;
                           clicked_sent = true;
                       });
        } else if (const auto away = url.find("/away?case="); away != std::string::npos) {
            const int n = std::stoi(url.substr(away + 11));
            d.evaluate(label, "return await window.lwReport;", [&, n](fdn::Result<std::string> r) {
                shown.back() += " " + (r ? *r : r.error().text);
                if (auto moved = d.navigate(label, top + "?case=" + std::to_string(n + 1)); !moved) {
                    failure = "navigate: " + moved.error().text;
                    d.exit(0);
                }
            });
        }
    });
    const std::string clicked = "https://127.0.0.1:" + std::to_string(outside.port()) + "/clicked\n";
    auto opened = [&] { return std::filesystem::exists(noted) && test::read_file(noted).ends_with(clicked); };
    std::atomic<bool> ended{false};
    std::thread closer([&] {
        (void)fdn::test::eventually([&] { return ended.load() || (clicked_sent.load() && opened()); },
                                    std::chrono::seconds(110));
        if (!ended) desktop.exit(0);
    });
    int code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [&, handle, services] {
            auto reply = open_pack_destination(*handle, destination_services(*services), "build", std::nullopt);
            if (!reply) failure = "open: " + reply.error().text;
        }); }, std::chrono::seconds(120));
    ended = true;
    closer.join();
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    std::vector<std::string> expected{top};
    for (int n = 1; n <= 6; ++n) expected.push_back(top + "?case=" + std::to_string(n));
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(std::filesystem::exists(login_entry));
    EXPECT_EQ(std::filesystem::exists(noted) ? test::read_file(noted) : "", clicked);
}

// The page's own half takes clicks: the first adds two frames of outside addresses, each later one
// moves the page outside three times (at once, after 100 ms and after 600 ms). Its other half is a
// frame of another origin.
std::string clicked_page(std::uint16_t other_port, const std::string& outside) {
    return R"(<!doctype html>
<html><head><title>Build workbench</title><style>
html, body { margin: 0; height: 100%; }
#other { position: fixed; left: 50%; top: 0; width: 50%; height: 100%; border: 0; }
.outside { position: fixed; left: 0; top: 0; width: 1px; height: 1px; border: 0; }
</style></head><body><iframe id="other"></iframe><script>
const outside = ')" + outside + R"(';
window.lwClicks = 0;
window.lwFrameClicks = 0;
window.lwMoves = 0;
addEventListener('message', (e) => {
  if (e.data === 'ready') window.lwFrameReady = true;
  if (e.data === 'clicked') ++window.lwFrameClicks;
});
document.addEventListener('click', () => {
  if (++window.lwClicks === 1) {
    for (const n of [1, 2]) {
      const frame = document.createElement('iframe');
      frame.className = 'outside';
      frame.src = outside + 'page-frame-' + n;
      document.body.appendChild(frame);
    }
  } else {
    for (const ms of [0, 100, 600]) setTimeout(() => { ++window.lwMoves; location.href = outside + 'moved-' + ms; }, ms);
  }
});
document.getElementById('other').src = 'http://127.0.0.1:)" + std::to_string(other_port) + R"(/frame';
</script></body></html>
)";
}

// The frame of another origin: a click in it adds two frames of outside addresses, moves the frame
// itself outside and tries to move its top window outside.
std::string clicked_frame_page(const std::string& outside) {
    return R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head><body><script>
const outside = ')" + outside + R"(';
document.addEventListener('click', () => {
  for (const n of [1, 2]) {
    const frame = document.createElement('iframe');
    frame.src = outside + 'frame-frame-' + n;
    document.body.appendChild(frame);
  }
  setTimeout(() => { location.href = outside + 'frame-moved'; }, 0);
  try { top.location = outside + 'top-by-frame'; } catch (e) {}
  parent.postMessage('clicked', '*');
});
parent.postMessage('ready', '*');
</script></body></html>
)";
}

// One step of a run of real clicks: the window is sent to `path` (the first step's is "/", where it
// opens; none stays on the page), clicked once at each point of `at` (a percentage of its view's
// width, half way down) once the page has loaded, and then `report` (when given) is run in the page
// and its answer kept. On a busy machine the page may take a click, and what the click starts may
// come, seconds late: the report is asked again until it answers `expect` (when given), and the next
// step waits until what the clicks make outside the page is `settled` (when given), for a minute at
// most each, so that a late click never lands on the next step's page nor cancels its load. A page
// whose frames must have told it something before the clicks answers `ready` (when given) with true
// once they have, and the clicks wait for that. Where what follows a click needs the click taken
// first (a key, whose events the engine may pass on ahead of a click's), the page answers `taken`
// with how many of the step's clicks it has taken, and each click waits for it. The `keys` (X key
// names) are pressed in turn once the clicks have been taken, then the `held` key is held down for
// two seconds, past the server's autorepeat delay, and then the keys `after` it are pressed in turn.
// The clicks are made with the pointer's `button` (1, the first, unless told), `gap` apart.
struct ClickStep {
    std::string path;
    std::vector<int> at;
    std::string report;
    std::string expect;
    std::function<bool()> settled;
    bool return_after_each = false;  // the Return key is pressed after each click
    std::string ready;
    std::string taken;
    std::vector<std::string> keys;
    std::string held;
    std::vector<std::string> after;
    unsigned button = 1;
    std::chrono::milliseconds gap{700};
    std::chrono::milliseconds key_gap{300};  // after each of `keys`
};

struct ClickRun {
    std::string failure;
    std::vector<std::string> reports;
};

// The steps, in turn, in the Build window of a backend on `backend_port`.
ClickRun click_through(const test::DesktopSession& session, std::uint16_t backend_port,
                       const std::vector<ClickStep>& steps) {
    ClickRun run;
    const auto pack_shell = test::build_pack_shell(session.home().path(), backend_port);
    const auto& services = pack_shell.services;
    auto shell = test::make_gtk_shell(services);
    if (!shell) {
        run.failure = shell.error().text;
        return run;
    }
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string label = "build-" + std::to_string(backend_port);
    const std::string top = "http://127.0.0.1:" + std::to_string(backend_port);

    std::mutex mu;
    std::vector<std::string> loaded;  // every page the window finished loading
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label) return;
        std::lock_guard lock(mu);
        loaded.push_back(desktop.window_url(label).value_or(""));
    });
    // Runs `work` on the loop and waits for it (false: the loop did not run it in time).
    const auto on_loop = [&](std::function<void(std::function<void()>)> work) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        desktop.post([work, done] { work([done] { *done = true; }); });
        return fdn::test::eventually([&] { return done->load(); }, std::chrono::seconds(60));
    };
    const auto fail = [&](std::string text) {
        std::lock_guard lock(mu);
        if (run.failure.empty()) run.failure = std::move(text);
    };
    std::thread user([&] {
        std::size_t seen = 0;
        for (const ClickStep& step : steps) {
            const std::string url = top + step.path;
            if (step.path != "/" && !step.path.empty() && !on_loop([&](auto done) {
                    if (auto moved = desktop.navigate(label, url); !moved) fail("navigate: " + moved.error().text);
                    done();
                }))
                return fail("the loop did not navigate");
            const bool arrived = step.path.empty() || fdn::test::eventually([&] {
                std::lock_guard lock(mu);
                for (; seen < loaded.size(); ++seen)
                    if (loaded[seen] == url) return true;
                return false;
            }, std::chrono::seconds(60));
            if (!arrived) return fail("never loaded " + url);
            // Asks the page `script` until it answers `until` (when given) or a minute has passed:
            // whether it answered at all, and its last answer in `answer`.
            const auto ask = [&](const std::string& script, const std::string& until, std::string& answer) {
                bool answered = true;
                (void)fdn::test::eventually([&] {
                    answered = on_loop([&](auto done) {
                        desktop.evaluate(label, script, [&, done](fdn::Result<std::string> r) {
                            answer = r ? *r : "failed: " + r.error().text;
                            done();
                        });
                    });
                    if (!answered || until.empty() || answer == until) return true;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return false;
                }, std::chrono::seconds(60));
                return answered;
            };
            std::string answer;
            if (!step.ready.empty() && (!ask(step.ready, "true", answer) || answer != "true"))
                return fail(url + " was never ready: " + answer);
            std::optional<Rect> view;
            (void)on_loop([&](auto done) {
                if (const auto state = desktop.window_state(label))
                    view = Rect{{state->inner.position.x + state->webview.position.x,
                                 state->inner.position.y + state->webview.position.y},
                                state->webview.size};
                done();
            });
            if (!view) return fail("no view of " + url);
            int clicks = 0;
            for (const int percent : step.at) {
                if (!test::click_on_screen(view->position.x + view->size.width * percent / 100,
                                           view->position.y + view->size.height / 2, step.button))
                    return fail("no XTEST click");
                std::this_thread::sleep_for(step.gap);
                const std::string count = std::to_string(++clicks);
                if (!step.taken.empty() && (!ask(step.taken, count, answer) || answer != count))
                    return fail(url + " never took click " + count + ": " + answer);
                if (!step.return_after_each) continue;
                if (!test::press_return()) return fail("no XTEST key");
                std::this_thread::sleep_for(std::chrono::milliseconds(700));
            }
            for (const std::string& key : step.keys) {
                if (!test::press_key(key.c_str())) return fail("no XTEST key " + key);
                std::this_thread::sleep_for(step.key_gap);
            }
            if (!step.held.empty() && !test::hold_key(step.held.c_str(), std::chrono::seconds(2)))
                return fail("no XTEST key " + step.held);
            for (const std::string& key : step.after) {
                if (!test::press_key(key.c_str())) return fail("no XTEST key " + key);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            // Past what the clicks started, and the opener's note.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            if (step.settled && !fdn::test::eventually(step.settled, std::chrono::seconds(60)))
                return fail("the clicks on " + url + " never settled");
            if (step.report.empty()) continue;
            if (!ask(step.report, step.expect, answer)) return fail("no report from " + url);
            run.reports.push_back(answer);
        }
    });
    std::thread ender([&] {
        user.join();
        desktop.exit(0);
    });
    const int code = test::run_with_watchdog(desktop, [&](Desktop&, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        (void)start_blocking_task(*handle, [&, handle, services] {
            auto reply = open_pack_destination(*handle, destination_services(*services), "build", std::nullopt);
            if (!reply) fail("open: " + reply.error().text);
        });
    }, std::chrono::seconds(170));
    ender.join();
    (void)services->pool->wait_drained(std::chrono::milliseconds(30'000));
    if (code != 0) fail("the run ended with " + std::to_string(code));
    return run;
}

// A page of the Build window that one click anywhere acts on: `head` in its head, `body` its body
// (which fills the view).
std::string click_page(const std::string& head, const std::string& body) {
    return "<!doctype html>\n<html><head><title>Build workbench</title>" + head +
           "<style>html, body { margin: 0; height: 100%; } #go { position: fixed; inset: 0; display: block; }</style>"
           "</head><body>" + body + "</body></html>\n";
}

// A private desktop session whose system opener notes each address it is handed (in `noted`), then
// runs the shell lines `then`, and `outside`: the address of a port that counts whoever connects,
// whose pages are handed to the opener, never loaded (nor asked for).
struct OpenerSession {
    explicit OpenerSession(const std::string& name, const std::string& then = "")
        : bin("lw-gtk-" + name + "-opener"), noted(fake_opener(bin, path, then)), session("lw-gtk-" + name),
          outside("https://127.0.0.1:" + std::to_string(outside_server.port()) + "/") {}
    // The window's content rules cannot be kept (a file stands where their folder goes), so the
    // window works without the engine's rules.
    void without_the_engines_rules() const {
        const auto cache = session.home().path() / "cache" / "lumenweaver";
        std::filesystem::create_directories(cache);
        std::ofstream(cache / "window-rules") << "not a folder";
    }
    // The addresses the opener was handed, sorted, once they are `expected` (or are `enough`) or a
    // minute has passed: each runs apart from the window, and on a busy machine one may come late, or
    // after the next.
    using Addresses = std::multiset<std::string>;
    Addresses opened(const Addresses& expected) const {
        return opened_until([&](const Addresses& said) { return said == expected; });
    }
    Addresses opened_until(const std::function<bool(const Addresses&)>& enough) const {
        Addresses said;
        (void)fdn::test::eventually([&] { return enough(said = addresses()); }, std::chrono::seconds(60));
        return said;
    }
    // Whether the opener has been handed `address`: a step whose click opens it settles there.
    std::function<bool()> handed(std::string address) const {
        return [this, address = std::move(address)] { return addresses().contains(address); };
    }
    Addresses addresses() const {
        Addresses said;
        std::istringstream lines(std::filesystem::exists(noted) ? test::read_file(noted) : "");
        for (std::string line; std::getline(lines, line);) said.insert(line);
        return said;
    }

    fdn::test::TempDir bin;
    test::EnvGuard path;
    const std::filesystem::path noted;
    test::DesktopSession session;
    test::CountingPort outside_server;
    const std::string outside;
};

// Addresses as a failure shows them: one longer than 200 bytes by its start and its length.
std::string shown(const OpenerSession::Addresses& addresses) {
    std::string out;
    for (const std::string& a : addresses)
        out += (out.empty() ? "" : " ") +
               (a.size() > 200 ? a.substr(0, 60) + "... (" + std::to_string(a.size()) + " bytes)" : a);
    return "{" + out + "}";
}

// A page whose outside link `address`, which sends no Referer, holds the view's left half and works a
// second as it is clicked; the right half is plain text.
std::string slow_link_page(const std::string& address) {
    return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                      "<a id=\"slow\" href=\"" + address + "\" style=\"position: fixed; left: 0; top: 0; width: 50%; "
                      "height: 100%\">go</a><p style=\"position: fixed; left: 50%; top: 0; margin: 0\">text</p><script>"
                      "document.getElementById('slow').addEventListener('click', () => { const end = Date.now() + 1000;"
                      " while (Date.now() < end); });</script>");
}

// A page whose outside link `address`, which sends no Referer, fills the view, and whose own click
// handler clicks twenty links of the page to places in it.
std::string twenty_clicks_page(const std::string& address) {
    std::string in_page;
    for (int i = 0; i < 20; ++i) in_page += "<a class=\"in\" href=\"#in-" + std::to_string(i) + "\"></a>";
    return click_page("", "<a id=\"go\" rel=\"noreferrer\" href=\"" + address + "\">go</a>" + in_page +
                              "<script>document.getElementById('go').addEventListener('click', () => {"
                              " for (const a of document.querySelectorAll('.in')) a.click(); });</script>");
}

// A page whose outside link `address`, which sends no Referer, fills the view, and whose listener in
// the capture phase stops every click before it reaches the link.
std::string captured_link_page(const std::string& address) {
    return click_page("", "<a id=\"go\" rel=\"noreferrer\" href=\"" + address + "\">go</a><script>"
                          "document.addEventListener('click', (e) => e.stopPropagation(), true);</script>");
}

// A page whose outside link `address` + "outer", which sends no Referer, holds an editable region
// with a link of its own (to `address` + "inner") that fills the view: the engine follows the outer
// link on a click on the inner one. The parser would close the outer link at the inner one, so the
// script builds them.
std::string editable_link_page(const std::string& address) {
    return click_page("", "<script>const outer = document.createElement('a');"
                          "outer.rel = 'noreferrer'; outer.href = '" + address + "outer';"
                          "const region = document.createElement('span'); region.contentEditable = 'true';"
                          "const inner = document.createElement('a'); inner.href = '" + address + "inner';"
                          "inner.textContent = 'inner'; inner.id = 'go';"
                          "region.appendChild(inner); outer.appendChild(region); document.body.appendChild(outer);"
                          "</script>");
}

// A page that sends no Referer whose outside link `address` + "outer" holds a region with a link of
// its own (to `address` + "inner") that fills the view, and whose listener in the capture phase makes
// the region editable (`begun`) or no longer editable during the click: the engine follows the link
// that stands once the click's listeners are through, the outer or the inner one.
std::string editing_changes_page(const std::string& address, bool begun) {
    return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                      "<script>const outer = document.createElement('a'); outer.href = '" + address + "outer';"
                      "const region = document.createElement('span');"
                      "region.contentEditable = '" + std::string(begun ? "false" : "true") + "';"
                      "const inner = document.createElement('a'); inner.href = '" + address + "inner';"
                      "inner.textContent = 'inner'; inner.id = 'go';"
                      "region.appendChild(inner); outer.appendChild(region); document.body.appendChild(outer);"
                      "document.addEventListener('click', () => { region.contentEditable = '" +
                      std::string(begun ? "true" : "false") + "'; }, true);</script>");
}

// A page that sends no Referer whose outside link `address` fills the view, and whose link's listener
// adds one on the window during the click that rewrites the link's address to `address` + the page's
// path (a tracking decorator that comes last).
std::string late_decorated_page(const std::string& address) {
    return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                      "<a id=\"go\" href=\"" + address + "before\">go</a><script>const go = document.getElementById('go');"
                      "go.addEventListener('click', () => addEventListener('click', () => {"
                      " go.href = '" + address + "' + location.pathname.slice(1); }, { once: true }));</script>");
}

// A page that sends no Referer whose outside link `address` + "first" fills the view and replaces the
// document as it is clicked (open, write, close): the written document holds a link that fills the
// view (to `address` + "second") and notes every message its window gets in `lwSeen`.
std::string written_page(const std::string& address) {
    return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                      "<a id=\"go\" href=\"" + address + "first\">go</a><script>"
                      "document.getElementById('go').addEventListener('click', () => {"
                      " document.open();"
                      " document.write('<!doctype html><style>html, body { margin: 0; height: 100%; }</style>"
                      "<a rel=\"noreferrer\" href=\"" + address + "second\" style=\"position: fixed; inset: 0\">"
                      "written</a><script>window.lwSeen = [];"
                      " addEventListener(\"message\", (e) => lwSeen.push(String(e.data)), true);<' + '/script>');"
                      " document.close(); });</script>");
}

// The steps that click the pages above (served at /slow, /twenty, /captured, /editable,
// /editing-ended, /editing-begun, /decorated and /written) and a link served at /middle with the
// middle button, once each: the user clicks plain text 50 ms after the slow link, follows the late
// decorated link from the keyboard too (/decorated-keys), and clicks the written document's link too.
// Each opens `outside` + its name once (the editable region's outer link, the inner link where editing
// ended, the outer where it began, the decorated address, the written document's and its first
// link's); the written document's window gets no message (`reports`).
void click_slow_twenty_middle_and_editable(const OpenerSession& s, std::vector<ClickStep>& steps,
                                           std::multiset<std::string>& expected, std::vector<std::string>& reports) {
    steps.push_back({.path = "/slow", .at = {25, 75}, .settled = s.handed(s.outside + "slow"),
                     .gap = std::chrono::milliseconds(50)});
    steps.push_back({.path = "/twenty", .at = {50}, .settled = s.handed(s.outside + "twenty")});
    steps.push_back({.path = "/middle", .at = {50}, .settled = s.handed(s.outside + "middle"), .button = 2});
    steps.push_back({.path = "/captured", .at = {50}, .settled = s.handed(s.outside + "captured")});
    steps.push_back({.path = "/editable", .at = {50}, .settled = s.handed(s.outside + "editable-outer")});
    steps.push_back({.path = "/editing-ended", .at = {50}, .settled = s.handed(s.outside + "ended-inner")});
    steps.push_back({.path = "/editing-begun", .at = {50}, .settled = s.handed(s.outside + "begun-outer")});
    steps.push_back({.path = "/decorated", .at = {50}, .settled = s.handed(s.outside + "decorated")});
    steps.push_back({.path = "/decorated-keys", .at = {}, .settled = s.handed(s.outside + "decorated-keys"),
                     .keys = {"Tab", "Return"}});
    steps.push_back({.path = "/written", .at = {50}, .settled = s.handed(s.outside + "written-first")});
    steps.push_back({.path = "", .at = {50}, .report = "return window.lwSeen;", .expect = "[]",
                     .settled = s.handed(s.outside + "written-second")});
    reports.push_back("[]");
    expected.insert({s.outside + "slow", s.outside + "twenty", s.outside + "middle", s.outside + "captured",
                     s.outside + "editable-outer", s.outside + "ended-inner", s.outside + "begun-outer",
                     s.outside + "decorated", s.outside + "decorated-keys", s.outside + "written-first",
                     s.outside + "written-second"});
}

// The pages of `a` and those of `b` at paths `a` does not serve.
std::map<std::string, std::string> joined(std::map<std::string, std::string> a,
                                          const std::map<std::string, std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The pages that click_slow_twenty_middle_and_editable clicks, of `outside`.
std::map<std::string, std::string> slow_twenty_middle_and_editable_pages(const std::string& outside,
                                                                         const std::string& middle) {
    return {{"/slow", slow_link_page(outside + "slow")},
            {"/captured", captured_link_page(outside + "captured")},
            {"/twenty", twenty_clicks_page(outside + "twenty")},
            {"/middle", middle},
            {"/editable", editable_link_page(outside + "editable-")},
            {"/editing-ended", editing_changes_page(outside + "ended-", false)},
            {"/editing-begun", editing_changes_page(outside + "begun-", true)},
            {"/decorated", late_decorated_page(outside)},
            {"/decorated-keys", late_decorated_page(outside)},
            {"/written", written_page(outside + "written-")}};
}

// A page whose outside link (which sends no Referer) holds the view's left half around a span that
// takes the click, and whose listeners prevent the click late in its dispatch, the way `how` says, then
// hand it to a frame of another origin (the handed frame on `other_port`, at the host the query's
// `host` names, 127.0.0.1 unless it does), whose own link goes where the page's link goes by then:
//   span-rewrite: a listener on the span rewrites the link's address, then the link's listener
//     prevents the click and stops it at once;
//   window-added: the link's listener adds a window listener that prevents it, and nothing stops it;
//   link-added: the link's listener stops it, and a listener that the span's added on the link during
//     the click prevents it;
//   deep: the link sits 100 elements deep, its parent's listener rewrites its address, and the
//     document's prevents and stops the click;
//   replaced: the link's listener adds a window listener that prevents the click and replaces the
//     document (open, write, close) by one whose own frame of that origin is handed the click once it
//     is ready (the written document's script, run within the click, waits for it on timers, which
//     carry the user's action) and follows its link 900 ms later;
//   mouseup, pointerup, keydown: the link's listener of that event (of Enter, for keydown) hands the
//     frame the click before it begins, in the same task as the click, and the link's click listener
//     adds a window listener that prevents it;
//   keypress: so too, where the span is a button that the Tab reaches in the link's place and Space's
//     keypress hands the frame the click that its keyup makes (the engine clicks a link on Enter's
//     keydown, before any keypress);
//   gotpointercapture, lostpointercapture: so too, where the link captures the pointer in its
//     pointerdown (the engine fires gotpointercapture in the release's task, before pointerup);
//   auxclick: the link's auxclick listener hands the frame the middle button's click and adds a window
//     listener that prevents it;
//   contextmenu: the link's contextmenu listener keeps the engine's menu away and hands the frame the
//     right button's press, and the auxclick of its release is prevented as auxclick's;
//   mousedown: so too, on the press, after working 500 ms (the user's release comes meanwhile);
//   timer: the link's listener prevents the user's click and, on a timer, hands the frame the click
//     and then clicks the link by script, and that click is prevented as window-added's.
std::string late_prevented_page(std::uint16_t other_port, const std::string& outside) {
    return click_page(
        "", "<div id=\"holder\" style=\"position: fixed; left: 0; top: 0; width: 50%; height: 100%\"></div>"
            "<iframe id=\"other\" style=\"position: fixed; left: 50%; top: 0; width: 50%; height: 100%; border: 0\">"
            "</iframe><script>const q = new URLSearchParams(location.search), how = q.get('how');"
            "const own = document.createElement('a'), span = document.createElement(how === 'keypress' ? 'button' : 'span');"
            "if (how === 'keypress') { span.type = 'button'; own.tabIndex = -1; }"
            "own.rel = 'noreferrer'; own.href = '" + outside + "late-' + how;"
            "own.style.cssText = span.style.cssText = 'display: block; width: 100%; height: 100%';"
            "span.textContent = 'go'; own.appendChild(span);"
            "let at = document.getElementById('holder');"
            "for (let i = 0; how === 'deep' && i < 100; ++i)"
            " at = at.appendChild(Object.assign(document.createElement('div'), { style: 'height: 100%' }));"
            "at.appendChild(own);"
            "const rewritten = own.href + '-rewritten';"
            "const to = how === 'span-rewrite' || how === 'deep' ? rewritten : own.href;"
            "const handed = 'http://' + (q.get('host') || '127.0.0.1') + ':" +
            std::to_string(other_port) + "/handed?how=click&to=' + encodeURIComponent(to);"
            "document.getElementById('other').src = handed;"
            "window.lwReady = false; window.lwActed = 0;"
            "addEventListener('message', (e) => e.data === 'ready' ? (window.lwReady = true) : ++window.lwActed);"
            "const hand = () => frames[0].postMessage('act', '*');"
            "if (how === 'span-rewrite') {"
            " span.addEventListener('click', () => { own.href = rewritten; });"
            " own.addEventListener('click', (e) => { e.preventDefault(); e.stopImmediatePropagation(); hand(); });"
            "} else if (how === 'window-added') {"
            " own.addEventListener('click', () => {"
            "  addEventListener('click', (e) => e.preventDefault(), { once: true }); hand(); });"
            "} else if (how === 'link-added') {"
            " own.addEventListener('click', (e) => e.stopPropagation());"
            " span.addEventListener('click', () => own.addEventListener('click', (e) => {"
            "  e.preventDefault(); hand(); }, { once: true }));"
            "} else if (how === 'replaced') {"
            " own.addEventListener('click', () => addEventListener('click', (e) => {"
            "  e.preventDefault(); document.open();"
            "  document.write('<iframe src=\"' + handed + '&after=900\" style=\"width: 100%; height: 100%\"></iframe>"
            "<script>window.lwActed = 0; (() => { let ready = false;"
            " addEventListener(\"message\", (e) => e.data === \"ready\" ? (ready = true) : e.data === \"acted\" && ++window.lwActed);"
            " const hand = () => ready ? frames[0].postMessage(\"act\", \"*\") : setTimeout(hand, 20); hand(); })();"
            "<' + '/script>');"
            "  document.close(); }, { once: true }));"
            "} else if (['mouseup', 'pointerup', 'keydown', 'mousedown', 'gotpointercapture', 'lostpointercapture',"
            "           'keypress', 'auxclick', 'contextmenu'].includes(how)) {"
            " const kind = how === 'auxclick' || how === 'contextmenu' ? 'auxclick' : 'click';"
            " if (how.endsWith('pointercapture'))"
            "  own.addEventListener('pointerdown', (e) => own.setPointerCapture(e.pointerId));"
            " own.addEventListener(how, (e) => {"
            "  if (how === 'mousedown') { const end = Date.now() + 500; while (Date.now() < end); }"
            "  if (how === 'contextmenu') e.preventDefault();"
            "  if (!how.startsWith('key') || e.key === (how === 'keydown' ? 'Enter' : ' ')) hand(); });"
            " own.addEventListener(kind, () => addEventListener(kind, (e) => e.preventDefault(), { once: true }));"
            "} else if (how === 'timer') {"
            " own.addEventListener('click', (e) => {"
            "  if (e.isTrusted) { e.preventDefault(); setTimeout(() => { hand(); own.click(); }, 0); }"
            "  else addEventListener('click', (e) => e.preventDefault(), { once: true }); });"
            "} else {"
            " own.parentNode.addEventListener('click', () => { own.href = rewritten; });"
            " document.addEventListener('click', (e) => { e.preventDefault(); e.stopPropagation(); hand(); });"
            "}</script>");
}

// The steps that click the late prevented page (served at /late) each way, and once with the frame
// at localhost (a site of its own): the frame acts each time (its report "1" each), and nothing opens.
void prevent_late(std::vector<ClickStep>& steps, std::vector<std::string>& reports) {
    for (const char* how :
         {"span-rewrite", "window-added", "link-added", "deep", "window-added&host=localhost", "replaced"}) {
        steps.push_back({.path = "/late?how=" + std::string(how), .at = {25}, .report = "return window.lwActed;",
                         .expect = "1", .ready = "return window.lwReady;"});
        reports.push_back("1");
    }
}

// The steps that click the late prevented page (served at /late) where the page hands the frame the
// click in an event of the press or release that makes it (with the button that event needs), and
// follow its link by Tab and Return or Space where it hands it on a key: the frame acts
// each time (its report "1" each), and nothing opens. Then the
// click the page's script makes on a timer after handing it to the frame: that hand-over still stands
// for the click, and its link opens (into `expected`).
void hand_in_the_press_release_or_key(const OpenerSession& s, std::vector<ClickStep>& steps,
                                      std::multiset<std::string>& expected, std::vector<std::string>& reports) {
    const std::pair<const char*, unsigned> clicked[] = {{"mouseup", 1},           {"pointerup", 1},
                                                        {"mousedown", 1},         {"gotpointercapture", 1},
                                                        {"lostpointercapture", 1}, {"auxclick", 2},
                                                        {"contextmenu", 3}};
    for (const auto& [how, button] : clicked) {
        steps.push_back({.path = "/late?how=" + std::string(how), .at = {25}, .report = "return window.lwActed;",
                         .expect = "1", .ready = "return window.lwReady;", .button = button});
    }
    for (const auto& [how, key] : {std::pair{"keydown", "Return"}, std::pair{"keypress", "space"}}) {
        steps.push_back({.path = "/late?how=" + std::string(how), .at = {}, .report = "return window.lwActed;",
                         .expect = "1", .ready = "return window.lwReady;", .keys = {"Tab", key}});
    }
    steps.push_back({.path = "/late?how=timer", .at = {25}, .report = "return window.lwActed;", .expect = "1",
                     .settled = s.handed(s.outside + "late-timer"), .ready = "return window.lwReady;"});
    reports.insert(reports.end(), std::size(clicked) + 3, "1");
    expected.insert(s.outside + "late-timer");
}

// A page of three parts side by side: its own outside links X (`outside` + "held-" + `how` + "-x")
// and Y (the same with "-y"), which send no Referer, and a frame of another origin (the handed frame,
// on `other_port`) whose own link goes to Z (with "-z"). The page stops every click on X in the
// capture phase, so the window hears where X's click goes only as its task ends, and it hands the
// frame the click on X the way `how` says, so that the frame follows its link to Z with the user's
// action between the engine's load of X and that word:
//   mouseup: in X's mouseup listener, in the task of the click;
//   timer: the user clicks a spot in X's place, whose listener, on a timer, hands the frame the click
//     and then clicks X by script;
// or, with the frame's link to X itself, the user clicks a spot left of X first, whose listener hands
// the frame that click, and the frame follows its link to X with the user's action (a load the window
// holds and the engine's rules stop) before the user clicks X:
//   earlier: once;
//   every: and again every 100 ms.
std::string held_beside_frame_page(std::uint16_t other_port, const std::string& outside) {
    return click_page(
        "", "<a id=\"x\" rel=\"noreferrer\"></a><a id=\"y\" rel=\"noreferrer\" style=\"position: fixed; "
            "left: 25%; top: 0; width: 25%; height: 100%\">y</a><div id=\"spot\"></div>"
            "<iframe id=\"other\" style=\"position: fixed; left: 50%; top: 0; width: 50%; height: 100%; border: 0\">"
            "</iframe><script>const how = new URLSearchParams(location.search).get('how');"
            "const x = document.getElementById('x'), y = document.getElementById('y');"
            "const spot = document.getElementById('spot');"
            "x.href = '" + outside + "held-' + how + '-x'; y.href = '" + outside + "held-' + how + '-y';"
            "x.textContent = 'x';"
            "const before = how === 'earlier' || how === 'every';"
            "if (before) {"
            " spot.style.cssText = 'position: fixed; left: 0; top: 0; width: 12.5%; height: 100%';"
            " x.style.cssText = 'position: fixed; left: 12.5%; top: 0; width: 12.5%; height: 100%';"
            "} else (how === 'timer' ? spot : x).style.cssText = 'position: fixed; left: 0; top: 0; width: 25%; height: 100%';"
            "document.getElementById('other').src = 'http://127.0.0.1:" + std::to_string(other_port) +
            "/handed?how=click&to=' + encodeURIComponent(before ? x.href : '" + outside + "held-' + how + '-z')"
            " + (how === 'every' ? '&every=100' : '');"
            "window.lwReady = false; window.lwActed = 0;"
            "addEventListener('message', (e) => e.data === 'ready' ? (window.lwReady = true) : ++window.lwActed);"
            "const hand = () => frames[0].postMessage('act', '*');"
            "document.addEventListener('click', (e) => x.contains(e.target) && e.stopPropagation(), true);"
            "if (how === 'mouseup') x.addEventListener('mouseup', hand);"
            "else if (before) spot.addEventListener('click', hand);"
            "else spot.addEventListener('click', () => setTimeout(() => { hand(); x.click(); }, 0));"
            "</script>");
}

// The steps that click the page above (served at /held) each way, X and then Y (after the spot left
// of X, where the frame follows X before): the frame acts once, and X and Y open once each, Z never.
void hold_beside_frame_loads(const OpenerSession& s, std::vector<ClickStep>& steps,
                             std::multiset<std::string>& expected, std::vector<std::string>& reports) {
    for (const std::string how : {"mouseup", "timer", "earlier", "every"}) {
        const bool before = how == "earlier" || how == "every";
        steps.push_back({.path = "/held?how=" + how, .at = before ? std::vector{6, 18, 37} : std::vector{12, 37},
                         .report = "return window.lwActed;",
                         .expect = "1", .settled = s.handed(s.outside + "held-" + how + "-y"),
                         .ready = "return window.lwReady;"});
        reports.push_back("1");
        expected.insert({s.outside + "held-" + how + "-x", s.outside + "held-" + how + "-y"});
    }
}

// One real click each: on a plain link of a page that sends no Referer (its own policy in a meta
// element or a header, or the link's; one aimed at a frame of the page, its address short or longer
// than 64 KiB), on a page whose click handler opens a window by script, and on
// a page whose click handler adds a frame of an outside address that the window never shows: in a
// closed shadow tree, behind a redirect of the page's origin or of another, or removed at once, or
// the very address of the link whose click the page's own handler cancelled; and on a link to the
// page's own leaving page, whose refresh sends it outside. The page's own outside addresses open once
// each; a frame's load opens nothing, nor a window a script opens without the user, nor a link the
// page cancelled, nor a move the page stopped at once, nor the leaving page's refresh (the window
// shows that page). The slow link, the link whose handler clicks twenty others, the middle click, the
// link whose click the page stops before it, the link around an editable region whose inner link is
// clicked, the link the engine follows where the page ends or begins editing or rewrites the address
// late during the click, and a page that replaces its document as its link is clicked, with the
// written document's own link (click_slow_twenty_middle_and_editable) open once too.
TEST(GtkWorkbenchBridge, AClickOpensThePagesOwnOutsideAddressButNoFrameLoadDoes) {
    OpenerSession s("policy");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    const std::string& outside = s.outside;
    const auto link = [&](const std::string& name, const std::string& rel = "") {
        return "<a id=\"go\" href=\"" + outside + name + "\"" + rel + ">go</a>";
    };
    const auto on_click = [](const std::string& script) {
        return "<script>document.addEventListener('click', () => {" + script + "});</script>";
    };
    const auto framed = [&](const std::string& src, const std::string& then = "") {
        return on_click("const f = document.createElement('iframe'); f.src = " + src +
                        "; document.body.appendChild(f);" + then);
    };
    const std::string long_name = "long?" + std::string(70 * 1024, 'a');
    test::PageServer other(std::map<std::string, std::string>{},
                           test::PageHeaders({{"/to-outside", {{"Location", outside + "other-redirect"}}}}));
    ASSERT_NE(other.port(), 0);
    const std::string other_origin = "http://127.0.0.1:" + std::to_string(other.port());
    test::PageServer backend(
        joined({{"/", click_page("<meta name=\"referrer\" content=\"no-referrer\">", link("meta"))},
         {"/header-no-referrer", click_page("", link("header"))},
         {"/header-same-origin", click_page("", link("same-origin"))},
         {"/rel", click_page("", link("rel", " rel=\"noreferrer\""))},
         {"/aimed", click_page("", "<iframe name=\"content\" srcdoc=\"frame\"></iframe>" +
                                       link("aimed", " rel=\"noreferrer\" target=\"content\""))},
         {"/long-aimed", click_page("", "<iframe name=\"content\" srcdoc=\"frame\"></iframe>" +
                                            link(long_name, " rel=\"noreferrer\" target=\"content\""))},
         {"/open", click_page("", "<script>window.open('" + outside + "unasked');</script>" +
                                      on_click("window.lwOpened = window.open('" + outside + "w');"))},
         {"/open-noopener", click_page("", on_click("window.open('" + outside + "w2', '_blank', 'noopener,noreferrer');"))},
         {"/stopped", click_page("", on_click("location.href = '" + outside + "stopped'; window.stop();"))},
         {"/shadow", click_page("", on_click("const host = document.createElement('div');"
                                             "const f = document.createElement('iframe');"
                                             "f.src = '" + outside + "shadow';"
                                             "host.attachShadow({ mode: 'closed' }).appendChild(f);"
                                             "document.body.appendChild(host);"))},
         {"/own-redirect", click_page("", framed("'/to-outside'"))},
         {"/other-redirect", click_page("", framed("'" + other_origin + "/to-outside'"))},
         {"/removed", click_page("", framed("'" + outside + "removed'", "setTimeout(() => f.remove(), 0);"))},
         {"/cancelled", click_page("", link("cancelled") +
                                           "<script>document.getElementById('go').addEventListener('click', (e) => {"
                                           " e.preventDefault(); const f = document.createElement('iframe');"
                                           " f.src = e.currentTarget.href; document.body.appendChild(f); });</script>")},
         {"/to-leaving", click_page("", "<a id=\"go\" href=\"/leaving\">leave</a>")},
         {"/leaving", "<!doctype html><meta http-equiv=\"refresh\" content=\"0;url=" + outside + "refreshed\"><p>leaving</p>"},
         {"/health", "{}"}},
               slow_twenty_middle_and_editable_pages(outside, click_page("", link("middle", " rel=\"noreferrer\"")))),
        test::PageHeaders({{"/header-no-referrer", {{"Referrer-Policy", "no-referrer"}}},
                           {"/header-same-origin", {{"Referrer-Policy", "same-origin"}}},
                           {"/to-outside", {{"Location", outside + "own-redirect"}}}}));
    ASSERT_NE(backend.port(), 0);

    std::vector<ClickStep> steps;
    const std::pair<std::string, std::string> links[] = {{"/", "meta"},
                                                         {"/header-no-referrer", "header"},
                                                         {"/header-same-origin", "same-origin"},
                                                         {"/rel", "rel"},
                                                         {"/aimed", "aimed"},
                                                         {"/long-aimed", long_name}};
    for (const auto& [p, name] : links) steps.push_back({.path = p, .at = {50}, .settled = s.handed(outside + name)});
    steps.push_back({"/stopped", {50}, "return location.pathname;", "\"/stopped\""});
    // The page's own leaving page, which its link opens in the window, sends itself outside by a refresh.
    steps.push_back({"/to-leaving", {50}, "return location.pathname;", "\"/leaving\""});
    steps.push_back({"/open", {50}, "return String(window.lwOpened);", "\"null\""});
    steps.push_back({.path = "/open-noopener", .at = {50}, .settled = s.handed(outside + "w2")});
    for (const char* p : {"/shadow", "/own-redirect", "/other-redirect", "/removed", "/cancelled"})
        steps.push_back({p, {50}, ""});
    std::multiset<std::string> expected;
    // The page stays where it stopped its move, the window shows the leaving page (whose refresh is
    // no action of the user's), and a script's window.open makes no window.
    std::vector<std::string> reports{"\"/stopped\"", "\"/leaving\"", "\"null\""};
    click_slow_twenty_middle_and_editable(s, steps, expected, reports);
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, reports);
    for (const std::string name : {"meta", "header", "same-origin", "rel", "w", "w2", "aimed"})
        expected.insert(outside + name);
    expected.insert(outside + long_name);
    const auto opened = s.opened(expected);
    EXPECT_TRUE(opened == expected) << shown(opened) << "\nexpected " << shown(expected);
    // Nor did the links, the frames' loads or the page's moves connect to the outside address.
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// Real clicks: one on the page that adds frames, one in a frame of another origin, one on the page
// that moves it three times. Only the page's own move hands an address to the system browser, once:
// whichever of its moves first reaches the engine's block (a later one supersedes an earlier one still
// on its way there).
TEST(GtkWorkbenchBridge, OnlyThePagesOwnMoveOnAClickOpensTheSystemBrowserOnce) {
    OpenerSession s("clicks");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    test::PageServer other(std::map<std::string, std::string>{{"/frame", clicked_frame_page(s.outside)}});
    ASSERT_NE(other.port(), 0);
    test::PageServer backend({{"/", clicked_page(other.port(), s.outside)}, {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const ClickRun run = click_through(
        s.session, backend.port(),
        {{.path = "/",
          .at = {25, 75, 25},
          .report = "return [lwClicks, lwFrameClicks, lwMoves].join(' ');",
          .expect = "\"2 1 3\"",
          .ready = "return window.lwFrameReady === true;"}});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, std::vector<std::string>{"\"2 1 3\""});
    const auto opened = s.opened_until([](const auto& said) { return !said.empty(); });
    ASSERT_EQ(opened.size(), 1u);
    const std::set<std::string> moves{s.outside + "moved-0", s.outside + "moved-100", s.outside + "moved-600"};
    EXPECT_TRUE(moves.contains(*opened.begin())) << *opened.begin();
    // Nothing of the outside was asked for, though the page's moves went on into the engine's block.
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// A frame that focuses its outside link (which sends no Referer) when it is clicked anywhere else, and
// tells its top window so.
constexpr const char* kKeyFramePage = R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head><body>
<a id="go" referrerpolicy="no-referrer">go</a><script>
const go = document.getElementById('go');
go.href = new URLSearchParams(location.search).get('to');
addEventListener('click', (e) => {
  if (e.target === go) return;
  go.focus();
  top.postMessage('focused', '*');
});
</script></body></html>
)";

// A key acts for the document that holds the focus: Return on a focused outside link in a frame of
// the page opens it once; in a frame of another origin it opens nothing.
TEST(GtkWorkbenchBridge, AKeyIsTheActionOfTheDocumentThatHoldsTheFocus) {
    OpenerSession s("keys");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    test::PageServer other(std::map<std::string, std::string>{{"/key-frame", kKeyFramePage}});
    ASSERT_NE(other.port(), 0);
    const auto frame = [&](const std::string& origin, const std::string& name, const char* left) {
        return "<iframe src=\"" + origin + "/key-frame?to=" + s.outside + name +
               "\" style=\"position: fixed; top: 0; width: 50%; height: 100%; border: 0; left: " + left + "\"></iframe>";
    };
    test::PageServer backend(
        {{"/", click_page("", frame("", "page-key", "0") +
                                  frame("http://127.0.0.1:" + std::to_string(other.port()), "other-key", "50%") +
                                  "<script>window.lwFocused = 0;"
                                  "addEventListener('message', (e) => e.data === 'focused' && ++window.lwFocused);"
                                  "</script>")},
         {"/key-frame", kKeyFramePage},
         {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const ClickRun run = click_through(
        s.session, backend.port(),
        {{.path = "/", .at = {25, 75}, .return_after_each = true, .taken = "return window.lwFocused;"}});
    EXPECT_EQ(run.failure, "");
    const std::multiset<std::string> expected{s.outside + "page-key"};
    EXPECT_EQ(s.opened(expected), expected);
}

// A frame of another origin whose document sends no Referer (by its header and its meta element): on
// its top window's message it follows its own outside link (the address in its query) the way `how`
// says, and tells its top window so: click() on the link, a click event dispatched on it, click() on a
// label for the button inside it, a Space (keydown and keyup) or an Enter dispatched on that button,
// or an Enter dispatched on the link once it has the focus. The last four make the engine click for
// the script. With `after`, it does so that many milliseconds after the message; with `every`, it
// follows its link that way again every so many milliseconds after.
constexpr const char* kHandedFramePage = R"(<!doctype html>
<html><head><meta name="referrer" content="no-referrer"><style>html, body { margin: 0; height: 100%; }</style>
</head><body><a id="own"><button id="inner" type="button">go</button></a><label id="for" for="inner">go</label>
<script>
const q = new URLSearchParams(location.search);
const own = document.getElementById('own');
const inner = document.getElementById('inner');
own.href = q.get('to');
const key = (on, type, name, code) =>
  on.dispatchEvent(new KeyboardEvent(type, { key: name, code: name === ' ' ? 'Space' : name, keyCode: code,
                                             which: code, charCode: type === 'keypress' ? code : 0,
                                             keyIdentifier: name === ' ' ? 'U+0020' : name,
                                             bubbles: true, cancelable: true, view: window }));
const ways = {
  click: () => own.click(),
  dispatch: () => own.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, view: window })),
  label: () => document.getElementById('for').click(),
  space: () => { key(inner, 'keydown', ' ', 32); key(inner, 'keypress', ' ', 32); key(inner, 'keyup', ' ', 32); },
  enter: () => { own.focus(); key(own, 'keydown', 'Enter', 13); key(own, 'keypress', 'Enter', 13); },
  'enter-button': () => { key(inner, 'keydown', 'Enter', 13); key(inner, 'keypress', 'Enter', 13); },
};
const act = () => {
  ways[q.get('how')]();
  top.postMessage('acted', '*');
  const every = Number(q.get('every') || 0);
  if (every > 0) setInterval(ways[q.get('how')], every);
};
addEventListener('message', (e) => {
  if (e.data !== 'act') return;
  const after = Number(q.get('after') || 0);
  if (after > 0) setTimeout(act, after);
  else act();
});
top.postMessage('ready', '*');
</script></body></html>
)";

// The page hands its user's click or key to a frame of another origin by a message, as pages do for
// their embedded widgets: the frame's own link that names nobody as its Referer opens nothing, whether
// its script clicks it or has the engine click it (through a label, a Space or an Enter on a button
// inside it, an Enter on it). Nor does it when it goes to the address of the page's own link that the
// user clicked and the page prevented (as a single-page app does), whether or not that link sends a
// Referer, and whether or not the page also stopped the click, on the link or on the document, nor
// however late in the click's dispatch the page prevented it (prevent_late). The page's own script
// that clicks its own such link opens it, and so it does when the same handler then changes the
// page's fragment.
TEST(GtkWorkbenchBridge, AFrameOfAnotherOriginThatThePageHandsItsActionOpensNoLinkOfItsOwn) {
    OpenerSession s("handed");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    test::PageServer other(std::map<std::string, std::string>{{"/handed", kHandedFramePage}},
                           test::PageHeaders({{"/handed", {{"Referrer-Policy", "no-referrer"}}}}));
    ASSERT_NE(other.port(), 0);
    // The page's left half takes its clicks; `on` says whether a click or Return hands them on.
    const std::string handing = click_page(
        "", "<iframe id=\"other\" style=\"position: fixed; left: 50%; top: 0; width: 50%; height: 100%; border: 0\">"
            "</iframe><script>const q = new URLSearchParams(location.search);"
            "document.getElementById('other').src = 'http://127.0.0.1:" + std::to_string(other.port()) +
            "/handed?how=' + q.get('how') + '&to=" + s.outside + "' + q.get('how');"
            "window.lwReady = false; window.lwActed = 0; window.lwClicks = 0;"
            "addEventListener('message', (e) => e.data === 'ready' ? (window.lwReady = true) : ++window.lwActed);"
            "document.addEventListener('click', () => ++window.lwClicks);"
            "const hand = () => frames[0].postMessage('act', '*');"
            "if (q.get('on') === 'click') document.addEventListener('click', hand);"
            "else document.addEventListener('keydown', (e) => e.key === 'Enter' && hand());</script>");
    // The page's own outside link on its left half, which sends a Referer or none (`referer`): its
    // click handler prevents it and hands the click to the frame, whose link goes to the same address.
    const std::string prevented = click_page(
        "", "<a id=\"own\" style=\"position: fixed; left: 0; top: 0; width: 50%; height: 100%\">own</a>"
            "<iframe id=\"other\" style=\"position: fixed; left: 50%; top: 0; width: 50%; height: 100%; border: 0\">"
            "</iframe><script>const q = new URLSearchParams(location.search);"
            "const own = document.getElementById('own');"
            "own.href = '" + s.outside + "prevented-' + q.get('how') + '-' + q.get('referer');"
            "if (q.get('referer') === 'none') own.rel = 'noreferrer';"
            "document.getElementById('other').src = 'http://127.0.0.1:" + std::to_string(other.port()) +
            "/handed?how=' + q.get('how') + '&to=' + encodeURIComponent(own.href);"
            "window.lwReady = false; window.lwActed = 0;"
            "addEventListener('message', (e) => e.data === 'ready' ? (window.lwReady = true) : ++window.lwActed);"
            "(q.get('at') === 'document' ? document : own).addEventListener('click', (e) => {"
            " e.preventDefault(); if (q.get('at')) e.stopPropagation(); frames[0].postMessage('act', '*'); });"
            "</script>");
    const auto own = [&](const std::string& name, const std::string& then) {
        return click_page("", "<div id=\"go\"></div><a id=\"away\" rel=\"noreferrer\" href=\"" + s.outside + name +
                                  "\"></a><script>document.getElementById('go').addEventListener('click', () => {"
                                  " document.getElementById('away').click(); " + then + " });</script>");
    };
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"},
                              {"/handing", handing},
                              {"/prevented", prevented},
                              {"/own", own("own", "")},
                              {"/own-hash", own("own-hash", "location.hash = 'moved';")},
                              {"/late", late_prevented_page(other.port(), s.outside)},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> reports;
    for (const char* how : {"click", "dispatch", "label", "space", "enter", "enter-button"}) {
        steps.push_back({.path = "/handing?on=click&how=" + std::string(how), .at = {25},
                         .report = "return window.lwActed;", .expect = "1", .ready = "return window.lwReady;"});
        reports.push_back("1");
    }
    for (const char* how : {"click", "label", "space", "enter", "enter-button"}) {
        steps.push_back({.path = "/handing?on=key&how=" + std::string(how), .at = {25},
                         .report = "return window.lwActed;", .expect = "1", .ready = "return window.lwReady;",
                         .taken = "return window.lwClicks;", .keys = {"Return"}});
        reports.push_back("1");
    }
    for (const char* how : {"click", "dispatch"}) {
        for (const char* referer : {"sent", "none"}) {
            steps.push_back({.path = "/prevented?how=" + std::string(how) + "&referer=" + referer, .at = {25},
                             .report = "return window.lwActed;", .expect = "1", .ready = "return window.lwReady;"});
            reports.push_back("1");
        }
    }
    // The page prevents the click and stops it too, on the link or where a router delegates it.
    for (const char* at : {"link", "document"}) {
        for (const char* how : {"click", "label"}) {
            steps.push_back({.path = "/prevented?how=" + std::string(how) + "&referer=none&at=" + at, .at = {25},
                             .report = "return window.lwActed;", .expect = "1", .ready = "return window.lwReady;"});
            reports.push_back("1");
        }
    }
    prevent_late(steps, reports);
    for (const char* name : {"own", "own-hash"})
        steps.push_back({.path = "/" + std::string(name), .at = {50}, .settled = s.handed(s.outside + name)});
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, reports);
    const std::multiset<std::string> expected{s.outside + "own", s.outside + "own-hash"};
    EXPECT_EQ(s.opened(expected), expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// Without the engine's content rules (the cache folder's `window-rules` is a file, so the window
// cannot compile them there; they are made once for a process, as each test here has its own), one
// real click each: the page's script move to an outside address opens nothing, while the page's
// own outside link that sends no Referer opens once, whether the user clicks it (in the top document,
// in a frame of the page's origin, in a srcdoc frame, aimed at a frame of the page) or the page's
// click handler clicks it by script (then changing the page's fragment too, or not). So it does
// whatever the page does to its address at the click (its window's listener, after the shell's,
// rewrites it, or the link's own handler rewrites it and stops the click), with the coordinates a
// server-side image map adds, and for an address longer than 64 KiB, clicked or followed by Tab and
// Return; and however long the link's own handler works while the user clicks plain text meanwhile,
// when that handler clicks twenty links of the page, for a middle click, when the page stops the
// click in the capture phase, for the link around an editable region whose inner link the user
// clicks, for the link that stands where the page ends or begins editing during the click, for the
// address a window listener the page adds during the click rewrites (clicked, or Tab and Return), and
// for a page that replaces its document as its link is clicked, and then for the written document's
// own link, whose window hears no message of the shell's (click_slow_twenty_middle_and_editable). A
// frame of another origin that the page hands a click it prevented late gets nothing by it, also where
// the page replaced its document (prevent_late).
TEST(GtkWorkbenchBridge, WithoutTheEnginesRulesThePagesOwnLinksStillOpenOnce) {
    OpenerSession s("no-rules");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    s.without_the_engines_rules();
    test::PageServer other(std::map<std::string, std::string>{{"/handed", kHandedFramePage}},
                           test::PageHeaders({{"/handed", {{"Referrer-Policy", "no-referrer"}}}}));
    ASSERT_NE(other.port(), 0);
    const auto on_click = [](const std::string& body, const std::string& script) {
        return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                          body + "<script>document.getElementById('go').addEventListener('click', () => {" + script +
                              "});</script>");
    };
    // A link that fills its document (`q` quotes its attributes).
    const auto link = [&](const std::string& name, const std::string& q = "\"") {
        return "<a id=" + q + "go" + q + " rel=" + q + "noreferrer" + q + " href=" + q + s.outside + name + q +
               " style=" + q + "position: fixed; inset: 0" + q + ">go</a>";
    };
    const auto away = [&](const std::string& name) {
        return "<a id=\"away\" href=\"" + s.outside + name + "\"></a>";
    };
    const std::string click_away = "document.getElementById('away').click();";
    const std::string filling = " style=\"width: 100%; height: 100%; border: 0\"";
    const std::string long_address = s.outside + "long?" + std::string(70 * 1024, 'a');
    const std::string long_link =
        click_page("", "<a id=\"go\" rel=\"noreferrer\" href=\"" + long_address + "\">go</a>");
    // The link to `before` whose address `script` changes at the click.
    const auto rewritten = [&](const std::string& script) {
        return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                          "<a id=\"go\" href=\"" + s.outside + "before\">go</a><script>const go = "
                          "document.getElementById('go');" + script + "</script>");
    };
    test::PageServer backend(joined(
        {{"/", on_click("<div id=\"go\"></div>", "window.lwMoved = true; location.href = '" + s.outside + "moved';")},
         {"/link", click_page("", link("link"))},
         {"/in-frame", click_page("", link("frame"))},
         {"/frame", click_page("", "<iframe id=\"go\" src=\"/in-frame\"" + filling + "></iframe>")},
         {"/srcdoc", click_page("", "<iframe id=\"go\" srcdoc=\"" + link("srcdoc", "&quot;") + "\"" + filling +
                                        "></iframe>")},
         {"/script", on_click("<div id=\"go\"></div>" + away("script"), click_away)},
         {"/script-hash", on_click("<div id=\"go\"></div>" + away("script-hash"), click_away + "location.hash = 'x';")},
         {"/aimed", click_page("", "<iframe name=\"content\" srcdoc=\"frame\"></iframe><a id=\"go\" rel=\"noreferrer\""
                                   " target=\"content\" href=\"" + s.outside + "aimed\">go</a>")},
         {"/rewritten", rewritten("addEventListener('click', () => { go.href = '" + s.outside + "rewritten'; });")},
         {"/stopped", rewritten("go.addEventListener('click', (e) => { go.href = '" + s.outside + "stopped';"
                                " e.stopPropagation(); });")},
         {"/map", click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                             "<a href=\"" + s.outside + "map\"><img id=\"go\" ismap alt=\"\" style=\"width: 100%; "
                             "height: 100%\" src=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E\">"
                             "</a>")},
         {"/long", long_link},
         {"/long-keys", long_link},
         {"/late", late_prevented_page(other.port(), s.outside)},
         {"/health", "{}"}},
        slow_twenty_middle_and_editable_pages(s.outside, click_page("", link("middle")))));
    ASSERT_NE(backend.port(), 0);
    std::vector<ClickStep> steps{{"/", {50}, "return window.lwMoved === true;", "true"}};
    std::vector<std::string> reports{"true"};
    std::multiset<std::string> expected;
    for (const char* name : {"link", "frame", "srcdoc", "script", "script-hash", "aimed", "rewritten", "stopped"}) {
        steps.push_back({.path = "/" + std::string(name), .at = {50}, .settled = s.handed(s.outside + name)});
        expected.insert(s.outside + name);
    }
    // The image map's address ends in where the click landed on the image.
    const std::regex mapped(std::regex_replace(s.outside, std::regex(R"([.?])"), R"(\$&)") + R"(map\?\d+,\d+)");
    const auto map_opened = [&](const OpenerSession::Addresses& said) {
        return std::ranges::count_if(said, [&](const std::string& a) { return std::regex_match(a, mapped); });
    };
    steps.push_back({.path = "/map", .at = {50}, .settled = [&] { return map_opened(s.addresses()) > 0; }});
    // Tab and Return on a page of its own address: on the clicked page loaded again in place, a busy
    // engine at times left the page on the first Tab.
    steps.push_back({.path = "/long", .at = {50}, .settled = s.handed(long_address)});
    steps.push_back({.path = "/long-keys", .at = {}, .settled = [&] { return s.addresses().count(long_address) == 2; },
                     .keys = {"Tab", "Return"}});
    expected.insert({long_address, long_address});
    click_slow_twenty_middle_and_editable(s, steps, expected, reports);
    prevent_late(steps, reports);
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, reports);
    auto opened = s.opened_until([&](const auto& said) { return said.size() == expected.size() + 1; });
    EXPECT_EQ(map_opened(opened), 1);
    std::erase_if(opened, [&](const std::string& a) { return std::regex_match(a, mapped); });
    EXPECT_TRUE(opened == expected) << shown(opened) << "\nexpected " << shown(expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// A frame of another origin that the page hands its user's click, with the engine's rules or without
// them (`rules`): its own link elsewhere never takes the place of the page's link whose click the page
// stopped in the capture phase, which opens once as the click's task ends, and the user's next link
// too, nor does its own link to that address, followed in an earlier action, make it open twice
// (hold_beside_frame_loads); its own link to the page's address opens nothing for a click the page
// prevents late where the page hands it the press, release or key that makes the click, but opens
// where the page's script hands it on and then clicks on a timer (hand_in_the_press_release_or_key).
void a_frames_load_stands_for_no_other_click(bool rules) {
    OpenerSession s(rules ? "held" : "held-no-rules");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    if (!rules) s.without_the_engines_rules();
    test::PageServer other(std::map<std::string, std::string>{{"/handed", kHandedFramePage}},
                           test::PageHeaders({{"/handed", {{"Referrer-Policy", "no-referrer"}}}}));
    ASSERT_NE(other.port(), 0);
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"},
                              {"/late", late_prevented_page(other.port(), s.outside)},
                              {"/held", held_beside_frame_page(other.port(), s.outside)},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> reports;
    std::multiset<std::string> expected;
    hold_beside_frame_loads(s, steps, expected, reports);
    hand_in_the_press_release_or_key(s, steps, expected, reports);
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, reports);
    EXPECT_EQ(s.opened(expected), expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

TEST(GtkWorkbenchBridge, AFramesLoadStandsForNoOtherClick) { a_frames_load_stands_for_no_other_click(true); }

// The engine's rules are made once for a process: each test here has its own.
TEST(GtkWorkbenchBridge, WithoutTheEnginesRulesAFramesLoadStandsForNoOtherClick) {
    a_frames_load_stands_for_no_other_click(false);
}

// A page that renders its next view after its link's click keeps its thread busy six seconds on a
// timer of no delay once the click is over: the user's action on that outside link, which sends no
// Referer, reaches the system browser before the page lets go (the opener notes when it was handed
// each address, the page when it let go), with the engine's rules or without them (`rules`): a click
// on the top document's link, and Tab then Return on the link of a frame of the page's origin (whose
// handler makes the page busy). So does Return on the link of a frame of the page that runs no script
// at the key's press nor at the click it makes, while the page works through tasks of four seconds
// back to back (two, begun a second after the Tab gave the link the focus; Return comes in the first):
// the engine follows the link between the two, and the window's answer about where the key landed must
// not wait for the second. Not longer: the engine lets go
// of its script context for the window's answers after some ten seconds without one, which the
// sanitizers' build reports inside the engine.
void the_link_opens_while_the_page_is_busy(bool rules) {
    OpenerSession s(rules ? "busy" : "busy-no-rules", "date +%s%3N >> \"$(dirname \"$0\")/times\"\n");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    if (!rules) s.without_the_engines_rules();
    // The link to `name` whose click keeps the top page busy.
    const auto busy = [&](const std::string& name) {
        return click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                          "<a id=\"go\" href=\"" + s.outside + name + "\">go</a><script>"
                          "document.getElementById('go').addEventListener('click', () => top.setTimeout(() => {"
                          " const end = Date.now() + 6000; while (Date.now() < end); top.lwLetGo = Date.now();"
                          " }, 0));</script>");
    };
    // The frame of `src` that fills the view, and `more` after it.
    const auto framed = [](const std::string& src, const std::string& more = "") {
        return click_page("", "<iframe src=\"" + src + "\" style=\"position: fixed; inset: 0; width: 100%; "
                              "height: 100%; border: 0\"></iframe>" + more);
    };
    test::PageServer backend(
        {{"/", busy("busy")},
         {"/in-frame", busy("frame-key")},
         {"/frame", framed("/in-frame")},
         {"/in-frame-tasks", click_page("<meta name=\"referrer\" content=\"no-referrer\">",
                                        "<a id=\"go\" href=\"" + s.outside + "frame-tasks\">go</a>")},
         {"/frame-tasks", framed("/in-frame-tasks",
                                 "<script>const task = (left) => { const end = Date.now() + 4000;"
                                 " while (Date.now() < end); if (left > 1) setTimeout(() => task(left - 1), 0);"
                                 " else window.lwLetGo = Date.now(); };"
                                 "document.querySelector('iframe').addEventListener('load', () => frames[0].document"
                                 ".getElementById('go').addEventListener('focus', () => setTimeout(() => task(2), 1000),"
                                 " { once: true }));</script>")},
         {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const ClickRun run = click_through(
        s.session, backend.port(),
        {{.path = "/", .at = {50}, .report = "return window.lwLetGo;", .settled = s.handed(s.outside + "busy")},
         {.path = "/frame",
          .at = {},
          .report = "return window.lwLetGo;",
          .settled = s.handed(s.outside + "frame-key"),
          .ready = "return frames[0].document.readyState === 'complete';",
          .keys = {"Tab", "Return"}},
         {.path = "/frame-tasks",
          .at = {},
          .report = "return window.lwLetGo;",
          .settled = s.handed(s.outside + "frame-tasks"),
          .ready = "return frames[0].document.readyState === 'complete';",
          .keys = {"Tab", "Return"},
          .key_gap = std::chrono::milliseconds(2500)}});
    EXPECT_EQ(run.failure, "");
    const OpenerSession::Addresses expected{s.outside + "busy", s.outside + "frame-key", s.outside + "frame-tasks"};
    EXPECT_EQ(s.opened(expected), expected);
    ASSERT_EQ(run.reports.size(), 3u);
    const auto times = s.bin / "times";
    std::istringstream handed(std::filesystem::exists(times) ? test::read_file(times) : "");
    for (const std::string& let_go : run.reports) {
        std::string at;
        ASSERT_TRUE(std::getline(handed, at));
        EXPECT_LT(std::stoll(at), std::stoll(let_go)) << "handed at " << at << "\nlet go at " << let_go;
    }
}

TEST(GtkWorkbenchBridge, TheUsersLinkOpensWhileThePageIsStillBusyAfterItsClick) {
    the_link_opens_while_the_page_is_busy(true);
}

// The engine's rules are made once for a process: each test here has its own.
TEST(GtkWorkbenchBridge, WithoutTheEnginesRulesTheUsersLinkOpensWhileThePageIsStillBusyAfterItsClick) {
    the_link_opens_while_the_page_is_busy(false);
}

// The user acts on the page's own outside link or form from the keyboard alone, in the top document
// and in a frame of the page's origin: a click on an empty spot gives the view the focus, Tab moves it
// to the link, the form's field or its button, and Return (or Space on the button) follows or submits
// it. Each opens its address once, as a click does, and nothing of the outside is asked for.
TEST(GtkWorkbenchBridge, TheKeyboardOpensThePagesOwnOutsideLinksAndFormsOnce) {
    OpenerSession s("own-keys");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    // A document whose clicks the top window counts (in lwClicks), holding `body` at its top left.
    const auto counted = [](const std::string& body) {
        return "<!doctype html>\n<html><head><title>Build workbench</title>"
               "<style>html, body { margin: 0; height: 100%; }</style></head><body>" + body +
               "<script>addEventListener('click', () => { top.lwClicks = (top.lwClicks || 0) + 1; });</script>"
               "</body></html>\n";
    };
    const auto form = [&](const std::string& name) {
        return "<form action=\"" + s.outside + name + "\"><input name=\"q\" value=\"v\"><button>go</button></form>";
    };
    struct Case {
        std::string kind;
        std::vector<std::string> keys;
        std::string body;   // with NAME for the address's name
        std::string opens;  // after the name
    };
    const Case cases[] = {{"link", {"Tab", "Return"}, "<a href=\"" + s.outside + "NAME\">go</a>", ""},
                          {"field", {"Tab", "Return"}, form("NAME"), "?q=v"},
                          {"space", {"Tab", "Tab", "space"}, form("NAME"), "?q=v"},
                          {"button", {"Tab", "Tab", "Return"}, form("NAME"), "?q=v"}};
    std::map<std::string, std::string> pages{{"/health", "{}"}};
    std::vector<ClickStep> steps;
    std::multiset<std::string> expected;
    for (const Case& c : cases) {
        for (const std::string where : {"top", "frame"}) {
            const std::string name = where + "-" + c.kind, address = s.outside + name + c.opens;
            std::string body = c.body;
            body.replace(body.find("NAME"), 4, name);
            if (where == "top") {
                pages["/" + name] = counted(body);
            } else {
                pages["/in-" + name] = counted(body);
                pages["/" + name] = click_page("", "<iframe src=\"/in-" + name + "\" style=\"position: fixed; "
                                                   "inset: 0; width: 100%; height: 100%; border: 0\"></iframe>");
            }
            steps.push_back({.path = "/" + name,
                             .at = {},
                             .settled = s.handed(address),
                             .ready = "return frames.length === 0 || frames[0].document.readyState === 'complete';",
                             .taken = "return window.lwClicks || 0;",
                             .keys = c.keys});
            expected.insert(address);
        }
    }
    steps.front().path = "/";
    pages["/"] = pages["/top-link"];
    test::PageServer backend(pages);
    ASSERT_NE(backend.port(), 0);
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(s.opened(expected), expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// A page with no script of its own but what `body` holds.
std::string plain_page(const std::string& body) {
    return "<!doctype html>\n<html><head><title>Build workbench</title></head><body>" + body + "</body></html>\n";
}

// One page of a run of keys: its path and body, the keys pressed on it, then the `held` one (if any)
// held down and the keys `after` it, and the outside address (after the outside port's) that this
// opens (none: nothing). The page is asked `report` (when given) until it answers `expect`.
struct KeyCase {
    std::string path, body;
    std::vector<std::string> keys;
    std::string held;
    std::string opens;
    std::vector<std::string> after = {};
    std::string report = {}, expect = {};
};

struct KeyRun {
    ClickRun run;
    OpenerSession::Addresses expected;  // each case's address, once
};

// The window goes through the pages of `cases` in turn (served with `pages` beside them), the case's
// keys pressed on each; the last page is asked `report` until it answers `expect` (when given).
KeyRun run_key_cases(const OpenerSession& s, const std::vector<KeyCase>& cases,
                     std::map<std::string, std::string> pages, const std::string& report = "",
                     const std::string& expect = "") {
    KeyRun out;
    pages["/health"] = "{}";
    std::vector<ClickStep> steps;
    for (const KeyCase& c : cases) {
        pages[c.path] = plain_page(c.body);
        ClickStep step{.path = c.path, .at = {}, .report = c.report, .expect = c.expect, .keys = c.keys,
                       .held = c.held, .after = c.after};
        if (!c.opens.empty()) {
            step.settled = s.handed(s.outside + c.opens);
            out.expected.insert(s.outside + c.opens);
        }
        steps.push_back(std::move(step));
    }
    if (!report.empty()) {
        steps.back().report = report;
        steps.back().expect = expect;
    }
    test::PageServer backend(pages);
    if (backend.port() == 0) {
        out.run.failure = "the backend did not start";
        return out;
    }
    out.run = click_through(s.session, backend.port(), steps);
    return out;
}

// The same from the keyboard on pages with no script at all, whose own work never slows the engine's
// question about the move: the page's own outside link in its top document, in a frame of its origin
// (one that names the page as its Referer, one that names nobody) and in its closed shadow tree (declared in its markup), and its form's field and submit button (Return
// or Space), each open once; the outside link of a frame of another origin that the Tab reaches first opens nothing.
TEST(GtkWorkbenchBridge, TheKeyboardOpensTheOutsideLinksOfAPageWithoutScriptsOnce) {
    OpenerSession s("plain-keys");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    const auto link = [&](const std::string& name, const std::string& more = "") {
        return "<a href=\"" + s.outside + name + "\"" + more + ">go</a>";
    };
    const auto framed = [](const std::string& src) { return "<iframe src=\"" + src + "\"></iframe>"; };
    test::PageServer other(std::map<std::string, std::string>{
        {"/frame", plain_page(link("other-frame", " referrerpolicy=\"no-referrer\""))}});
    ASSERT_NE(other.port(), 0);
    const auto form = [&](const std::string& name) {
        return "<form action=\"" + s.outside + name + "\"><input name=\"q\" value=\"v\"><button>go</button></form>";
    };
    const KeyRun keys = run_key_cases(
        s,
        {{"/", framed("http://127.0.0.1:" + std::to_string(other.port()) + "/frame"), {"Tab", "Return"}, "", ""},
         {"/top", link("top"), {"Tab", "Return"}, "", "top"},
         {"/frame", framed("/in-frame"), {"Tab", "Return"}, "", "in-frame"},
         {"/frame-unnamed", framed("/in-frame-unnamed"), {"Tab", "Return"}, "", "in-frame-unnamed"},
         {"/closed-tree", "<div><template shadowrootmode=\"closed\">" + link("closed-tree") + "</template></div>",
          {"Tab", "Return"}, "", "closed-tree"},
         {"/field", form("field"), {"Tab", "Return"}, "", "field?q=v"},
         {"/button", form("button"), {"Tab", "Tab", "Return"}, "", "button?q=v"},
         {"/space", form("space"), {"Tab", "Tab", "space"}, "", "space?q=v"}},
        {{"/in-frame", plain_page(link("in-frame"))},
         {"/in-frame-unnamed", plain_page(link("in-frame-unnamed", " referrerpolicy=\"no-referrer\""))}});
    EXPECT_EQ(keys.run.failure, "");
    EXPECT_EQ(s.opened(keys.expected), keys.expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// Return held down for two seconds, its repeats coming as further presses, on the page's own outside
// link (in its top document and in its closed shadow tree), on its form's submit button and on its
// button whose click sends the page outside: one press is one action, and each opens its address
// once. The button's page counts its clicks, which shows the repeats reach the page. Where the page
// moves the focus into a frame of another origin while the key is held, the repeats that follow are
// the frame's, which follows its outside link on them: nothing opens. A heavy page, whose key handler
// takes 300 ms, follows its link on the repeats long after the key's release, while Shift is pressed
// three times: a modifier pressed alone is no action, and the link opens once. Nor is a press the
// view hands back once the heavy page has left it unhandled (a letter whose handler moves the page
// outside), long after its release: the letter held down opens once.
TEST(GtkWorkbenchBridge, AKeyHeldDownOpensThePagesOutsideAddressOnce) {
    OpenerSession s("held-keys");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    const auto link = [&](const std::string& name) { return "<a href=\"" + s.outside + name + "\">go</a>"; };
    // A heavy page: its key handler takes 300 ms, runs `then` and counts the Shift presses.
    const auto heavy = [](const std::string& body, const std::string& then) {
        return body + "<script>window.lwShifts = 0; addEventListener('keydown', (e) => {"
                      " const end = Date.now() + 300; while (Date.now() < end) {} " + then +
               " if (e.key === 'Shift') ++window.lwShifts; }, true);</script>";
    };
    test::PageServer other(std::map<std::string, std::string>{
        {"/focused", plain_page("<a id=\"go\" href=\"" + s.outside + "frame\" referrerpolicy=\"no-referrer\">go</a>"
                                "<script>addEventListener('keydown', () => document.getElementById('go').focus(), true);"
                                "</script>")}});
    ASSERT_NE(other.port(), 0);
    const KeyRun keys = run_key_cases(
        s,
        {{"/", "<div tabindex=\"0\">here</div><iframe id=\"other\" src=\"http://127.0.0.1:" +
                   std::to_string(other.port()) + "/focused\"></iframe>"
                   "<script>setTimeout(() => document.getElementById('other').focus(), 1200);</script>",
          {"Tab"}, "Return", ""},
         {"/link", link("link"), {"Tab"}, "Return", "link"},
         {"/heavy", heavy(link("heavy"), ""), {"Tab"}, "Return", "heavy", {"Shift_L", "Shift_L", "Shift_L"},
          "return window.lwShifts;", "3"},
         {"/heavy-letter", heavy("", "if (e.key === 'x') location.href = '" + s.outside + "letter';"), {}, "x",
          "letter", {"Shift_L"}, "return window.lwShifts;", "1"},
         {"/closed-tree", "<div><template shadowrootmode=\"closed\">" + link("closed-tree") + "</template></div>",
          {"Tab"}, "Return", "closed-tree"},
         {"/form", "<form action=\"" + s.outside + "form\"><input name=\"q\" value=\"v\"><button>go</button></form>",
          {"Tab", "Tab"}, "Return", "form?q=v"},
         {"/button", "<button id=\"go\">go</button><script>window.lwClicks = 0;"
                     "document.getElementById('go').addEventListener('click', () => {"
                     " ++window.lwClicks; location.href = '" + s.outside + "button'; });</script>",
          {"Tab"}, "Return", "button"}},
        {}, "return window.lwClicks > 1;", "true");
    EXPECT_EQ(keys.run.failure, "");
    EXPECT_EQ(keys.run.reports, (std::vector<std::string>{"3", "1", "true"}));
    EXPECT_EQ(s.opened(keys.expected), keys.expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// A frame of another origin that tries to set its top window's fragment (by assigning top.location,
// by top.location.replace and by a link aimed at _top) as it loads and on a click in it.
constexpr const char* kFragmentFramePage = R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head><body><script>
const q = new URLSearchParams(location.search);
const tryAll = (when) => {
  const to = q.get('top') + '#' + q.get('name') + '-' + when;
  try { top.location = to + '-assign'; } catch (e) {}
  try { top.location.replace(to + '-replace'); } catch (e) {}
  const link = document.createElement('a');
  link.href = to + '-link';
  link.target = '_top';
  document.body.appendChild(link);
  link.click();
  top.postMessage(q.get('name') + ' ' + when, '*');
};
if (q.get('on') !== 'click') tryAll('load');
document.addEventListener('click', (e) => { if (e.isTrusted) tryAll('click'); });
top.postMessage('ready', '*');
</script></body></html>
)";

// The page: a frame of another port on its left third, one of localhost in the middle and, on its
// right third, an <object> frame of another port that tries only on a click. It counts its
// hashchange events.
std::string fragment_page(std::uint16_t other_port) {
    return R"(<!doctype html>
<html><head><title>Build workbench</title><style>
html, body { margin: 0; height: 100%; }
iframe, object { position: fixed; top: 0; width: 33%; height: 100%; border: 0; }
</style></head><body><script>
window.lwHashChanges = 0;
addEventListener('hashchange', () => ++window.lwHashChanges);
window.lwSaid = [];
window.lwReadyFrames = 0;
addEventListener('message', (e) => e.data === 'ready' ? ++window.lwReadyFrames : window.lwSaid.push(String(e.data)));
const here = encodeURIComponent(location.href);
const other = 'http://127.0.0.1:)" + std::to_string(other_port) + R"(';
const frames = [['iframe', other, 'another-port', '0'], ['iframe', 'http://localhost:' + location.port, 'localhost', '33%'],
                ['object', other, 'object', '67%']];
for (const [tag, origin, name, left] of frames) {
  const frame = document.createElement(tag);
  frame.style.left = left;
  const src = origin + '/fragment-frame?name=' + name + '&top=' + here + (tag === 'object' ? '&on=click' : '');
  if (tag === 'object') { frame.type = 'text/html'; frame.data = src; } else frame.src = src;
  document.body.appendChild(frame);
}
</script></body></html>
)";
}

// Frames of another port wrapped in frames of the page: in an about:blank frame the page writes into,
// in one whose address is about:blank, and in a srcdoc frame; and frames without an address that the
// page, or the document written into them, sends to the other port. Each takes a sixth of the page.
std::string wrapped_fragment_page(std::uint16_t other_port) {
    return R"(<!doctype html>
<html><head><title>Build workbench</title><style>
html, body { margin: 0; height: 100%; }
iframe { position: fixed; top: 0; width: 16%; height: 100%; border: 0; }
</style></head><body><script>
window.lwHashChanges = 0;
addEventListener('hashchange', () => ++window.lwHashChanges);
window.lwSaid = [];
window.lwReadyFrames = 0;
addEventListener('message', (e) => e.data === 'ready' ? ++window.lwReadyFrames : window.lwSaid.push(String(e.data)));
const inner = (name) => 'http://127.0.0.1:)" + std::to_string(other_port) + R"(/fragment-frame?name=' + name +
  '&top=' + encodeURIComponent(location.href);
const framed = (name) => '<iframe src="' + inner(name) + '" style="position: fixed; inset: 0; border: 0; width: 100%; height: 100%"></iframe>';
const frame = (left) => {
  const f = document.createElement('iframe');
  f.style.left = left;
  return f;
};
const written = frame('0');
document.body.appendChild(written);
written.contentDocument.write('<body style="margin: 0">' + framed('written') + '</body>');
written.contentDocument.close();
const blank = frame('17%');
blank.src = 'about:blank';
blank.onload = () => {
  blank.onload = null;
  blank.contentDocument.body.style.margin = '0';
  blank.contentDocument.body.insertAdjacentHTML('beforeend', framed('blank'));
};
document.body.appendChild(blank);
const srcdoc = frame('33%');
srcdoc.srcdoc = '<body style="margin: 0">' + framed('srcdoc') + '</body>';
document.body.appendChild(srcdoc);
const moved = frame('67%');
document.body.appendChild(moved);
moved.contentWindow.location.replace(inner('moved'));
const left = frame('83%');
document.body.appendChild(left);
left.contentDocument.write('<script>location.replace(' + JSON.stringify(inner('left')) + ')<\/script>');
left.contentDocument.close();
</script></body></html>
)";
}

// The window's page keeps its address and hears no hashchange, however its frames try, with or
// without a click in them (an <object> frame, which has no sandbox, on a click), and nothing opens;
// its own fragment changes and navigation still work.
TEST(GtkWorkbenchBridge, AFrameNeverSetsItsTopWindowsFragment) {
    fdn::test::TempDir bin("lw-gtk-fragments-opener");
    test::EnvGuard path;
    const auto noted = fake_opener(bin, path);
    test::DesktopSession session("lw-gtk-fragments");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    test::PageServer other(std::map<std::string, std::string>{{"/fragment-frame", kFragmentFramePage}});
    ASSERT_NE(other.port(), 0);
    test::PageServer backend(std::map<std::string, std::string>{{"/", fragment_page(other.port())},
                                                                {"/fragment-frame", kFragmentFramePage},
                                                                {"/wrapped", wrapped_fragment_page(other.port())},
                                                                {"/next", "<!doctype html><p>next</p>"},
                                                                {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const std::string top = "http://127.0.0.1:" + std::to_string(backend.port()) + "/";
    const std::vector<std::string> expected{
        "\"" + top + " | 0 | another-port click | another-port load | localhost click | localhost load"
        " | object click\"",
        "\"" + top + "#own | 1\"",
        "\"" + top + "wrapped | 0 | blank click | blank load | left click | left load"
        " | moved click | moved load | srcdoc click | srcdoc load | written click | written load\""};
    const std::string said = "return [location.href, window.lwHashChanges, ...window.lwSaid.sort()].join(' | ');";
    const ClickRun run = click_through(
        session, backend.port(),
        {{.path = "/", .at = {17, 50, 83}, .report = said, .expect = expected[0],
          .ready = "return window.lwReadyFrames === 3;"},
         {"", {},
          "if (!location.hash) {"
          "  location.hash = 'own';"
          "  await new Promise((resolve) => addEventListener('hashchange', resolve, { once: true }));"
          "}"
          "return [location.href, window.lwHashChanges].join(' | ');",
          expected[1]},
         {.path = "/wrapped", .at = {8, 25, 42, 75, 92}, .report = said, .expect = expected[2],
          .ready = "return window.lwReadyFrames === 5;"},
         {"/next", {}, ""}});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, expected);
    // Nor does a frame's link aimed at its top, which it may not move, become a new window.
    EXPECT_FALSE(std::filesystem::exists(noted)) << test::read_file(noted);
}

// A frame of another origin that sends its top window to its own redirect to an outside address on
// a click in it (`how`): by its link aimed at _top that sends no Referer (which fills it), by such a
// link its script clicks, or by its script setting top.location; or (`key`) that focuses such a link
// on a click and tells its top so, for the user's Return. It tells its top when it is ready.
constexpr const char* kRedirectingFramePage = R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; } #go { position: fixed; inset: 0; display: block; }</style>
</head><body><script>
const how = new URLSearchParams(location.search).get('how');
const away = location.origin + '/to-outside';
const link = () => {
  const a = document.createElement('a');
  a.id = 'go';
  a.href = away;
  a.target = '_top';
  a.rel = 'noreferrer';
  a.textContent = 'go';
  return document.body.appendChild(a);
};
if (how === 'link') link();
const focused = how === 'key' && link();
if (focused) focused.style.cssText = 'position: static; display: inline';
document.addEventListener('click', (e) => {
  if (!e.isTrusted || how === 'link') return;
  if (focused) {
    focused.focus();
    top.postMessage('focused', '*');
  } else if (how === 'script-link') link().click();
  else try { top.location = away; } catch (err) {}
});
top.postMessage('ready', '*');
</script></body></html>
)";

// A page that puts a frame of another origin (an <iframe>, or an <object>) into a shadow tree of its
// own that fills the view, closed or open, as the query says; with `own`, the tree holds the page's
// own link there on the view's left half and the frame on its right half.
constexpr const char* kShadowFramePage = R"(<!doctype html>
<html><head><title>Build workbench</title><style>html, body { margin: 0; height: 100%; }</style></head><body>
<script>
const q = new URLSearchParams(location.search);
window.lwReadyFrames = 0;
window.lwFocused = 0;
addEventListener('message', (e) => e.data === 'ready' ? ++window.lwReadyFrames : ++window.lwFocused);
const host = document.createElement('div');
host.style.cssText = 'position: fixed; inset: 0';
const frame = document.createElement(q.get('tag'));
frame.style.cssText = 'width: 100%; height: 100%; border: 0; display: block';
const src = q.get('other') + '/redirecting-frame?how=' + q.get('how');
if (q.get('tag') === 'object') { frame.type = 'text/html'; frame.data = src; } else frame.src = src;
const root = host.attachShadow({ mode: q.get('mode') });
if (q.get('own')) {
  const own = document.createElement('a');
  own.href = q.get('own');
  own.textContent = 'own';
  own.style.cssText = 'position: fixed; left: 0; top: 0; width: 50%; height: 100%; display: block';
  root.appendChild(own);
  frame.style.cssText += '; position: fixed; left: 50%; top: 0; width: 50%';
}
root.appendChild(frame);
document.body.appendChild(host);
</script></body></html>
)";

// A click in a frame of another origin that sits in the page's shadow tree, open or closed, is the
// frame's action, not the page's, and so is a key while the frame holds the focus: whatever the frame
// does with it, the window stays on its page, nothing goes to the system browser and nothing of the
// outside is asked for. The page's own link beside it in its closed tree still opens, once.
TEST(GtkWorkbenchBridge, AClickInAFrameOfAnotherOriginInAShadowTreeIsNotThePages) {
    OpenerSession s("shadow-frames");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    test::PageServer other(std::map<std::string, std::string>{{"/redirecting-frame", kRedirectingFramePage}},
                           test::PageHeaders({{"/to-outside", {{"Location", s.outside + "frame-chose"}}}}));
    ASSERT_NE(other.port(), 0);
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"}, {"/shadow", kShadowFramePage}, {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const std::string other_origin = "http://127.0.0.1:" + std::to_string(other.port());
    const std::string cases[] = {"mode=closed&tag=iframe&how=link", "mode=closed&tag=iframe&how=script-link",
                                 "mode=closed&tag=iframe&how=assign", "mode=closed&tag=object&how=link",
                                 "mode=closed&tag=object&how=assign", "mode=open&tag=iframe&how=link",
                                 "mode=closed&tag=iframe&how=key", "mode=open&tag=iframe&how=key"};
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> expected;
    for (const std::string& c : cases) {
        const std::string path = "/shadow?" + c + "&other=" + other_origin;
        expected.push_back("\"" + path + "\"");
        const bool key = c.ends_with("how=key");
        steps.push_back({.path = path,
                         .at = {50},
                         .report = "return location.pathname + location.search;",
                         .expect = expected.back(),
                         .return_after_each = key,
                         .ready = "return window.lwReadyFrames === 1;",
                         .taken = key ? "return window.lwFocused;" : ""});
    }
    const std::string own = s.outside + "own-in-closed-tree";
    const std::string beside = "/shadow?mode=closed&tag=iframe&how=link&other=" + other_origin + "&own=" + own;
    expected.push_back("\"" + beside + "\"");
    steps.push_back({.path = beside,
                     .at = {75, 25},
                     .report = "return location.pathname + location.search;",
                     .expect = expected.back(),
                     .settled = s.handed(own),
                     .ready = "return window.lwReadyFrames === 1;"});
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, expected);
    EXPECT_EQ(s.opened({own}), OpenerSession::Addresses{own});
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// A page whose frame of its own origin (`frame=origin`) or srcdoc frame (`frame=srcdoc`) fills the
// view from inside a shadow tree the page attaches, closed or open, or from no tree (`mode`), as web
// components hold theirs. The frame holds only its outside link (the address in `to`), which sends no
// Referer and fills it. The page says when the frame has loaded.
constexpr const char* kShadowedOwnFramePage = R"(<!doctype html>
<html><head><title>Build workbench</title><style>html, body { margin: 0; height: 100%; }</style></head><body>
<script>
const q = new URLSearchParams(location.search);
const frame = document.createElement('iframe');
frame.style.cssText = 'position: fixed; inset: 0; width: 100%; height: 100%; border: 0';
if (q.get('frame') === 'srcdoc')
  frame.srcdoc = '<body style="margin: 0"><a href="' + q.get('to') + '" rel="noreferrer"' +
                 ' style="position: fixed; inset: 0; display: block">go</a></body>';
else frame.src = '/own-frame?to=' + encodeURIComponent(q.get('to'));
frame.onload = () => { window.lwReady = true; };
const host = document.createElement('div');
(q.get('mode') === 'none' ? host : host.attachShadow({ mode: q.get('mode') })).appendChild(frame);
document.body.appendChild(host);
</script></body></html>
)";

// The page's own frame there: its outside link (the address in `to`), which sends no Referer.
constexpr const char* kOwnLinkFramePage = R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head><body>
<a id="go" rel="noreferrer" style="position: fixed; inset: 0; display: block">go</a>
<script>document.getElementById('go').href = new URLSearchParams(location.search).get('to');</script>
</body></html>
)";

// The user's click on the outside link of a frame of the page, and Tab then Return, open it once
// whether the frame sits in a closed shadow tree of the page, in an open one or in none: a press in
// such a frame is a press in a frame of the page wherever the frame sits.
TEST(GtkWorkbenchBridge, TheUsersOwnLinkInAFrameOfThePageOpensOnceInAnyShadowTree) {
    OpenerSession s("shadowed-own-frames");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"},
                              {"/shadowed", kShadowedOwnFramePage},
                              {"/own-frame", kOwnLinkFramePage},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::multiset<std::string> expected;
    for (const std::string mode : {"closed", "open", "none"}) {
        for (const std::string frame : {"origin", "srcdoc"}) {
            for (const bool keys : {false, true}) {
                const std::string address = s.outside + mode + "-" + frame + (keys ? "-keys" : "-click");
                steps.push_back({.path = "/shadowed?mode=" + mode + "&frame=" + frame + "&to=" + address,
                                 .at = keys ? std::vector<int>{} : std::vector<int>{50},
                                 .settled = s.handed(address),
                                 .ready = "return window.lwReady === true;",
                                 .keys = keys ? std::vector<std::string>{"Tab", "Return"}
                                              : std::vector<std::string>{}});
                expected.insert(address);
            }
        }
    }
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(s.opened(expected), expected);
    EXPECT_EQ(s.outside_server.connections(), 0);
}

// The page's two frames of its own origin side by side: the left one shows `left` (a path given in
// the page's query), the right one is named "content". It tells what its frames show.
constexpr const char* kTwoFramesPage = R"(<!doctype html>
<html><head><title>Build workbench</title><style>
html, body { margin: 0; height: 100%; }
iframe { position: fixed; top: 0; width: 50%; height: 100%; border: 0; }
</style></head><body><iframe id="left" style="left: 0"></iframe><iframe name="content" src="/f/right" style="left: 50%"></iframe>
<script>document.getElementById('left').src = new URLSearchParams(location.search).get('left');</script>
</body></html>
)";

// Where the window and each of its frames are (path and query; "other" for a frame of another origin).
constexpr const char* kWhereReport =
    "return [location.pathname + location.search, ...[...document.querySelectorAll('iframe')].map((f) => {"
    "  try { const l = f.contentWindow.location; return l.pathname + l.search; } catch (e) { return 'other'; } })"
    "].join(' ');";

// A frame of the page's own origin is the page: one real click in the left frame follows its link or
// form aimed at its sibling, its top or its parent, or runs its script that moves the top; the frame or
// the window moves as in a browser, and only an outside address goes to the system browser, once,
// its own link's too where it names nobody as its Referer.
TEST(GtkWorkbenchBridge, AFrameOfThePagesOwnOriginMovesItsTopParentAndSiblings) {
    OpenerSession s("own-frames");
    ASSERT_FALSE(s.session.display().empty()) << "Xvfb did not start";
    ASSERT_NE(s.outside_server.port(), 0);
    const std::string& outside = s.outside;
    const auto link = [](const std::string& attributes) { return click_page("", "<a id=\"go\" " + attributes + ">go</a>"); };
    const auto form = [](const std::string& attributes) {
        return click_page("", "<form " + attributes + "><input type=\"hidden\" name=\"x\" value=\"1\">"
                              "<button id=\"go\">go</button></form>");
    };
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"},
                              {"/two", kTwoFramesPage},
                              {"/landed", "<!doctype html><p>landed</p>"},
                              {"/f/right", "<!doctype html><p>right</p>"},
                              {"/f/child", "<!doctype html><p>child</p>"},
                              {"/f/sibling-link", link("target=\"content\" href=\"/f/child?moved\"")},
                              {"/f/sibling-form", form("target=\"content\" action=\"/f/child\"")},
                              {"/f/top-link", link("target=\"_top\" href=\"/landed?link\"")},
                              {"/f/top-form", form("target=\"_top\" action=\"/landed\"")},
                              {"/f/top-script", click_page("", "<script>document.addEventListener('click', () => {"
                                                               " top.location = '/landed?script'; });</script>")},
                              {"/f/top-outside", link("target=\"_top\" href=\"" + outside + "top-link\"")},
                              {"/f/top-form-outside", form("target=\"_top\" action=\"" + outside + "top-form\"")},
                              {"/f/outside", link("href=\"" + outside + "frame-link\"")},
                              {"/f/outside-unnamed", link("rel=\"noreferrer\" href=\"" + outside + "unnamed\"")},
                              {"/f/nested", click_page("", "<iframe id=\"go\" src=\"/f/parent-link\" style=\"width: 100%; height: 100%\"></iframe>")},
                              {"/f/parent-link", link("target=\"_parent\" href=\"/f/child?parent\"")},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);

    struct Case {
        std::string left;      // the left frame's page
        std::string expected;  // where the window and its frames are after the click
        std::string opens;     // what the click hands the system browser, if anything
    };
    const Case cases[] = {
        {"/f/sibling-link", "/two?left=/f/sibling-link /f/sibling-link /f/child?moved", ""},
        {"/f/sibling-form", "/two?left=/f/sibling-form /f/sibling-form /f/child?x=1", ""},
        {"/f/top-link", "/landed?link", ""},
        {"/f/top-form", "/landed?x=1", ""},
        {"/f/top-script", "/landed?script", ""},
        {"/f/top-outside", "/two?left=/f/top-outside /f/top-outside /f/right", "top-link"},
        {"/f/top-form-outside", "/two?left=/f/top-form-outside /f/top-form-outside /f/right", "top-form?x=1"},
        {"/f/outside", "/two?left=/f/outside /f/outside /f/right", "frame-link"},
        {"/f/outside-unnamed", "/two?left=/f/outside-unnamed /f/outside-unnamed /f/right", "unnamed"},
        {"/f/nested", "/two?left=/f/nested /f/child?parent /f/right", ""},
    };
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back("\"" + c.expected + "\"");
        steps.push_back({"/two?left=" + c.left, {25}, kWhereReport, expected.back(),
                         c.opens.empty() ? std::function<bool()>{} : s.handed(outside + c.opens)});
    }
    const ClickRun run = click_through(s.session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, expected);
    const std::multiset<std::string> opened{outside + "top-link", outside + "top-form?x=1", outside + "frame-link",
                                            outside + "unnamed"};
    EXPECT_EQ(s.opened(opened), opened);
}

// A page that shows in frames what it made itself: a srcdoc document whose script runs and whose own
// frame loads, a blob: document and a data: document. Each says so to the page. A click then sends
// the window itself to a blob: address the page made.
constexpr const char* kMadeFramesPage = R"(<!doctype html>
<html><head><title>Build workbench</title><style>html, body { margin: 0; height: 100%; }</style></head><body>
<iframe srcdoc="<script>parent.lwSaid.push('srcdoc ran')</script><iframe src='/said?srcdoc-inner'></iframe>"></iframe>
<script>
window.lwSaid = [];
addEventListener('message', (e) => window.lwSaid.push(String(e.data)));
const html = (text) => URL.createObjectURL(new Blob([text], { type: 'text/html' }));
const blob = document.createElement('iframe');
blob.src = html("<script>parent.lwSaid.push('blob ran')<\/script>");
document.body.appendChild(blob);
const data = document.createElement('iframe');
data.src = "data:text/html,<script>parent.postMessage('data ran', '*')<\/script>";
document.body.appendChild(data);
document.addEventListener('click', () => { location.href = html('<p>made</p>'); });
</script></body></html>
)";

// What a page made shows in its frames, never as its window.
TEST(GtkWorkbenchBridge, AFrameShowsWhatThePageMadeButTheWindowDoesNot) {
    test::DesktopSession session("lw-gtk-made-frames");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    test::PageServer backend({{"/", kMadeFramesPage},
                              {"/said", "<!doctype html><script>top.lwSaid.push(location.search.slice(1) + ' ran')</script>"},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const std::string expected = "\"http: blob ran | data ran | srcdoc ran | srcdoc-inner ran\"";
    const ClickRun run = click_through(
        session, backend.port(),
        {{"/", {50}, "return location.protocol + ' ' + window.lwSaid.sort().join(' | ');", expected}});
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, std::vector<std::string>{expected});
}

// A frame of another origin that takes its window back through the history: `back()` as it loads,
// `pushState` on itself and then `go(-2)`, or `back()` on a click in it (it fills the page).
constexpr const char* kHistoryFramePage = R"(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; }</style></head><body><script>
const how = location.search.slice(1);
if (how === 'back') setTimeout(() => history.back(), 300);
if (how === 'go') setTimeout(() => { history.pushState({}, '', '?pushed'); history.go(-2); }, 300);
if (how === 'click') document.addEventListener('click', () => history.back());
</script></body></html>
)";

// The window's history moves only by the page itself or its user: each frame of another origin tries
// (after the window has come from /a), the clicking one also inside a frame of the page, and the page's
// own click on its back button still goes back.
TEST(GtkWorkbenchBridge, AFrameOfAnotherOriginNeverTakesTheWindowBack) {
    test::DesktopSession session("lw-gtk-history");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    test::PageServer other(std::map<std::string, std::string>{{"/history", kHistoryFramePage}});
    ASSERT_NE(other.port(), 0);
    const std::string frame = "<iframe style=\"position: fixed; inset: 0; width: 100%; height: 100%; border: 0\" "
                              "src=\"http://127.0.0.1:" + std::to_string(other.port()) + "/history?";
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"},
                              {"/a", "<!doctype html><p>a</p>"},
                              {"/back", click_page("", frame + "back\"></iframe>")},
                              {"/go", click_page("", frame + "go\"></iframe>")},
                              {"/click", click_page("", frame + "click\"></iframe>")},
                              {"/own", click_page("", "<script>document.addEventListener('click', () => history.back());</script>")},
                              {"/nest", click_page("", frame + "click\"></iframe>")},
                              // The clicking frame inside a frame of the page that sits off the corner
                              // with a border and padding of its own.
                              {"/nested-click", click_page("", "<iframe src=\"/nest\" style=\"position: fixed; "
                                                               "left: 10%; top: 10%; width: 70%; height: 70%; "
                                                               "border: 7px solid; padding: 5px\"></iframe>")},
                              {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const std::string where = "return location.pathname;";
    // Where the window is after the click: only the page's own click took it back.
    const std::pair<const char*, const char*> cases[] = {
        {"/back", "/back"}, {"/go", "/go"}, {"/click", "/click"}, {"/nested-click", "/nested-click"}, {"/own", "/a"}};
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> expected;
    for (const auto& [page, after] : cases) {
        expected.push_back("\"" + std::string(after) + "\"");
        steps.push_back({"/a", {}, ""});
        steps.push_back({page, {50}, where, expected.back()});
    }
    const ClickRun run = click_through(session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, expected);
}

// The page's own history moves as in a browser while it shows a frame of another origin (in its
// corner, away from the clicks): on its user's click, on Enter, after a fetch awaited in a click, half
// a second after a click, and with no action at all, the frame there or removed, or by a frame of the
// page's origin through its parent's history.
TEST(GtkWorkbenchBridge, ThePagesOwnHistoryMovesBesideAFrameOfAnotherOrigin) {
    test::DesktopSession session("lw-gtk-own-history");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    test::PageServer other(std::map<std::string, std::string>{{"/frame", "<!doctype html><p>other</p>"}});
    ASSERT_NE(other.port(), 0);
    const std::string frame = "<iframe src=\"http://127.0.0.1:" + std::to_string(other.port()) +
                              "/frame\" style=\"position: fixed; left: 0; top: 0; width: 80px; height: 60px; "
                              "border: 0\"></iframe>";
    const auto page = [&](const std::string& script) { return click_page("", frame + "<script>" + script + "</script>"); };
    struct Case {
        const char* path;
        std::string script;
        std::vector<int> at;
        bool key = false;
    };
    const Case cases[] = {
        {"/click", "document.addEventListener('click', () => history.back());", {50}},
        {"/enter", "addEventListener('keydown', (e) => { if (e.key === 'Enter') history.back(); });", {50}, true},
        {"/fetched",
         "document.addEventListener('click', async () => {"
         "  await fetch('/health'); await new Promise((resolve) => setTimeout(resolve, 300)); history.back(); });",
         {50}},
        {"/later", "document.addEventListener('click', () => setTimeout(() => history.back(), 500));", {50}},
        {"/unasked", "addEventListener('load', () => setTimeout(() => history.go(-1), 500));", {}},
        {"/removed",
         "addEventListener('load', () => { document.querySelector('iframe').remove();"
         "  setTimeout(() => history.back(), 500); });",
         {}},
        {"/own-frame",
         "const own = document.createElement('iframe'); own.src = '/going-back'; document.body.appendChild(own);", {}},
    };
    std::map<std::string, std::string> pages{
        {"/", "<!doctype html><p>start</p>"},
        {"/a", "<!doctype html><p>a</p>"},
        {"/going-back", "<!doctype html><script>setTimeout(() => parent.history.back(), 500);</script>"},
        {"/health", "{}"}};
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        pages.emplace(c.path, page(c.script));
        expected.push_back("\"" + std::string(c.path) + " /a\"");
        steps.push_back({"/a", {}, ""});
        steps.push_back({.path = c.path, .at = c.at, .report = "return '" + std::string(c.path) + " ' + location.pathname;",
                         .expect = expected.back(), .return_after_each = c.key});
    }
    test::PageServer backend(pages);
    ASSERT_NE(backend.port(), 0);
    const ClickRun run = click_through(session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, expected);
}

// A hash router's page: with `frame` in its query it shows that frame (of another origin) in its
// corner; it sets its fragment to #/a and then #/b, `at` once as its script runs (while the frame
// still loads) or once it has loaded; its Back button, which fills the view, calls history.back() on
// its user's click. It notes the entries it comes back to.
constexpr const char* kHashRouterPage = R"(<!doctype html>
<html><head><title>Build workbench</title><style>
html, body { margin: 0; height: 100%; }
#back { position: fixed; inset: 0; width: 100%; height: 100%; }
iframe { position: fixed; left: 0; top: 0; width: 80px; height: 60px; border: 0; }
</style></head><body><button id="back">Back</button><script>
const q = new URLSearchParams(location.search);
window.lwSeen = [];
const seen = (e) => window.lwSeen.push(e.type + ' ' + (location.hash || '-'));
addEventListener('popstate', seen);
addEventListener('hashchange', seen);
document.getElementById('back').addEventListener('click', () => history.back());
if (q.get('frame')) {
  const frame = document.createElement('iframe');
  frame.src = q.get('frame');
  document.body.appendChild(frame);
}
const routed = () => { window.lwSeen = []; window.lwReady = true; };
if (q.get('at') === 'once') {
  location.hash = '#/a';
  location.hash = '#/b';
  addEventListener('load', () => setTimeout(routed, 200));
} else {
  addEventListener('load', () => setTimeout(() => {
    location.hash = '#/a';
    setTimeout(() => { location.hash = '#/b'; setTimeout(routed, 200); }, 200);
  }, 100));
}
</script></body></html>
)";

// A hash router's own Back button takes it back entry by entry, its fragment entries included, with
// a frame of another origin shown as without it: two real clicks go from #/b to #/a and then to the
// address without a fragment, within the page. Fragments that the page's script sets before its load
// has ended (here as its script runs, so the frame or none makes no difference) replace its entry, as
// the engine does in a plain view, and the click goes to the previous document with the frame as
// without it, rather than staying.
TEST(GtkWorkbenchBridge, AHashRoutersOwnBackGoesToItsPreviousEntryBesideAFrameOfAnotherOrigin) {
    test::DesktopSession session("lw-gtk-hash-router");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    test::PageServer other(std::map<std::string, std::string>{{"/frame", "<!doctype html><p>other</p>"}});
    ASSERT_NE(other.port(), 0);
    test::PageServer backend({{"/", "<!doctype html><p>start</p>"}, {"/router", kHashRouterPage}, {"/health", "{}"}});
    ASSERT_NE(backend.port(), 0);
    const std::string frame = "&frame=http://127.0.0.1:" + std::to_string(other.port()) + "/frame";
    const std::string where = "return location.pathname + location.search + location.hash + ' | ' + "
                              "(window.lwSeen ? window.lwSeen.join(', ') : 'left');";
    struct Case {
        std::string query;
        std::vector<int> clicks;
        std::string expected;  // with QUERY for the query
    };
    const std::string back_twice = "/router?QUERY | popstate #/a, hashchange #/a, popstate -, hashchange -";
    const Case cases[] = {{"at=once" + frame, {50}, "/ | left"},
                          {"at=once", {50}, "/ | left"},
                          {"at=load" + frame, {50, 50}, back_twice},
                          {"at=load", {50, 50}, back_twice}};
    // The window opens on /, which each case's page follows (the cases that go back come back there).
    std::vector<ClickStep> steps{{"/", {}, ""}};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        std::string after = c.expected;
        if (const auto at = after.find("QUERY"); at != std::string::npos) after.replace(at, 5, "step=2&" + c.query);
        expected.push_back("\"" + after + "\"");
        steps.push_back({.path = "/router?step=2&" + c.query, .at = c.clicks, .report = where,
                         .expect = expected.back(), .ready = "return window.lwReady === true;"});
    }
    const ClickRun run = click_through(session, backend.port(), steps);
    EXPECT_EQ(run.failure, "");
    EXPECT_EQ(run.reports, expected);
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
    test::EnvGuard path;
    const auto noted = fake_opener(bin, path,
                                   "case \"$1\" in\n"
                                   "  *broadfilesystemaccess) echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3 ;;\n"
                                   "  *graphicscaptureprogrammatic) exit 0 ;;\n"
                                   "  *) exec sleep 6 >/dev/null 2>&1 ;;\n"
                                   "esac\n");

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
