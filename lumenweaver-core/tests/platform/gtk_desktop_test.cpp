// The real desktop layer under a private X server: the first window shows the embedded launcher page,
// page calls take the permission check and the dispatcher, events reach the page, and a picture of
// the window is written into the build folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_gtk.hpp"
#include "support/shell_services.hpp"
#include "support/xvfb.hpp"

namespace lwcore {
namespace {

class GtkDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(session_.display().empty()) << "Xvfb did not start"; }

    test::DesktopSession session_{"lw-gtk"};
    const test::TempDir& home_ = session_.home();
};

TEST_F(GtkDesktopTest, FirstWindowShowsTheEmbeddedPage) {
    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(std::make_shared<const DesktopContent>(desktop_content(*context)));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    auto services = test::test_shell_services(home_ / "data");
    desktop.set_page_call_handler(page_call_handler(context, make_invoke_handler(*services), services->env));
    desktop.set_menu_bar({MenuItem::submenu("_File", {MenuItem::action("quit", "_Quit", "CmdOrCtrl+Q")})});

    std::string title_seen, window_title, probe, sharing, failure;
    const std::string shot = std::string(LW_BUILD_DIR) + "/lumenweaver-core/home-window.png";
    std::filesystem::remove(shot);
    bool shot_ok = false;
    auto fail_and_exit = [&](EventLoop& d, const std::string& what) {
        failure = what;
        d.exit(3);
    };

    // Safety net: a hung web process must not hang the suite.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) desktop.exit(99);
    });

    int loads = 0;
    desktop.set_window_event_handler([&](Desktop& d, WindowEvent& ev) {
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != "home") return;
        if (++loads == 2) {
            d.evaluate("home", R"JS(
                for (let i = 0; i < 200 && !(document.getElementById('live') && document.getElementById('live').dataset.live); i++)
                    await new Promise(r => setTimeout(r, 50));
                const live = document.getElementById('live');
                return (live ? live.dataset.live : 'none') + '|' + localStorage.getItem('rovoze.locale');
            )JS", [&](fdn::Result<std::string> r3) {
                sharing = r3 ? *r3 : "error: " + r3.error().text;
                // Closing the last window asks to exit without a code; the run handler keeps the loop.
                d.close_window("home");
                d.post([&d] { d.exit(0); });
            });
            return;
        }
        if (loads != 1) return;
        // Wait until the page's own script has read the product through the page API.
        d.evaluate("home", R"JS(
            for (let i = 0; i < 200 && !document.body.dataset.version; i++) await new Promise(r => setTimeout(r, 50));
            window.__lwGot = null;
            await window.__LUMENWEAVER__.event.listen('lw:pack-progress', e => { window.__lwGot = e.payload; });
            return document.title + '|' + document.getElementById('sub').textContent;
        )JS", [&](fdn::Result<std::string> r) {
            if (!r) return fail_and_exit(d, "first probe: " + r.error().text);
            title_seen = *r;
            window_title = d.window_title("home").value_or("");
            d.emit("lw:pack-progress", R"({"id":"flow","phase":"download","percent":42})");
            d.evaluate("home", R"JS(
                const api = window.__LUMENWEAVER__;
                const out = {};
                for (let i = 0; i < 100 && !window.__lwGot; i++) await new Promise(r => setTimeout(r, 20));
                out.event = window.__lwGot;
                out.denied = await api.core.invoke('authority_role_set', {}).then(() => 'granted', e => e);
                out.refused = await api.core.invoke('install_pack', {}).then(() => 'answered', e => e);
                out.unknownPlugin = await api.core.invoke('plugin:dialog|save', {}).then(() => 'granted', e => e);
                out.version = await api.app.getVersion();
                // The locale helper, the very module instance the launcher runs.
                const { normalizeLocale, browserLocale, detectedLocale, savedLocale, localeMode, switchLocale,
                        useAutomaticLocale, currentLocale, t, clearLocalePreference } = await import('./locale.mjs');
                const L = {};
                L.norm = ['zh-TW', 'zh-Hant-HK', 'english', ' EN-us ', 'zh', 'en', null].map(normalizeLocale).join(',');
                const setLangs = (list) => Object.defineProperty(navigator, 'languages', { value: list, configurable: true });
                setLangs(['fr-FR', 'zh-HK']);
                L.zhHk = browserLocale() + '|' + detectedLocale();
                setLangs(['fr-FR']);
                L.frOnly = browserLocale() + '|' + detectedLocale();
                localStorage.setItem('rovoze.locale', 'de');
                L.savedDe = savedLocale() + '|' + localeMode();
                setLangs(['en-US']);
                switchLocale('en');
                L.pressEn = localStorage.getItem('rovoze.locale') + '|' + localeMode() + '|' + document.documentElement.lang;
                L.buttons = [...document.querySelectorAll('#locale-switch button')].map(b => b.textContent + '=' + b.getAttribute('aria-pressed')).join(',');
                useAutomaticLocale();
                L.auto = String(localStorage.getItem('rovoze.locale')) + '|' + localeMode() + '|' + currentLocale();
                L.t = [t('state.running', { port: 3510 }), t('state.running'), t('state.running', { other: 1 })].join('|');
                switchLocale('zh-CN');
                L.zh = [t('state.running', { port: 1 }), t('app.placeholder'), t('no.such.key'), document.documentElement.lang,
                        document.getElementById('locale-switch').getAttribute('aria-label')].join('|');
                clearLocalePreference();
                out.locale = L;
                localStorage.setItem('rovoze.locale', 'zh-CN');
                out.storage = localStorage.getItem('rovoze.locale');
                out.origin = location.origin + location.pathname;
                return out;
            )JS", [&](fdn::Result<std::string> r2) {
                if (!r2) return fail_and_exit(d, "second probe: " + r2.error().text);
                probe = *r2;
                d.snapshot_png("home", shot, [&](fdn::Result<void> s) {
                    shot_ok = s.has_value();
                    if (!s) failure = "snapshot: " + s.error().text;
                    // The Sharing page loads its module script from the same origin.
                    auto nav = d.navigate("home", local_page_url("/sharing.html"));
                    if (!nav) return fail_and_exit(d, nav.error().text);
                });
            });
        });
    });

    std::vector<std::string> run_events;
    int code = desktop.run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind == RunEventKind::ExitRequested) {
            run_events.push_back(ev.exit_code ? "exit-requested " + std::to_string(*ev.exit_code) : "exit-requested none");
            ev.prevent_exit = !ev.exit_code;
        }
        if (ev.kind == RunEventKind::Exit) run_events.push_back("exit");
        if (ev.kind != RunEventKind::Ready) return;
        auto created = d.create_window({"home", local_page_url("/index.html"), "Lumenweaver", 900, 600});
        if (!created) return fail_and_exit(d, created.error().text);
    });
    done = true;
    watchdog.join();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(title_seen, "\"Lumenweaver|Lumenweaver v1.3.114\"");
    EXPECT_EQ(window_title, "Lumenweaver");
    EXPECT_NE(probe.find(R"("event":{"id":"flow","phase":"download","percent":42})"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("denied":"Command authority_role_set not allowed by ACL")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("refused":"invalid args `id` for command `install_pack`: command install_pack missing required key id")"),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find(R"("unknownPlugin":"Command plugin:dialog|save not allowed by ACL")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("version":"1.3.114")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("locale":{"norm":"zh-CN,zh-CN,,en,zh-CN,en,","zhHk":"zh-CN|zh-CN","frOnly":"|en",)"
                         R"("savedDe":"|auto","pressEn":"en|manual|en","buttons":"ZH=false,EN=true,Auto=false",)"
                         R"("auto":"null|auto|en","t":"Running on :3510|Running on :{port}|Running on :{port}",)"
                         "\"zh\":\"\u8fd0\u884c\u4e2d :1|The pack launcher is not part of this build yet.|no.such.key|zh-CN|\u754c\u9762\u8bed\u8a00\"}"),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find(R"("storage":"zh-CN")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("origin":"lwui://localhost/index.html")"), std::string::npos) << probe;
    EXPECT_EQ(sharing, "\"placeholder|zh-CN\"");
    EXPECT_TRUE(shot_ok);
    EXPECT_EQ(run_events, (std::vector<std::string>{"exit-requested none", "exit-requested 0", "exit"}));
    EXPECT_FALSE(desktop.has_window("home"));
    EXPECT_TRUE(std::filesystem::exists(shot));
}

TEST_F(GtkDesktopTest, ShellWindowsOnlyShowLocalPagesAndLoopbackServices) {
    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(std::make_shared<const DesktopContent>(desktop_content(*context)));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    auto r = desktop.create_window({"home", "https://example.com/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "windows may not show https://example.com/");
    EXPECT_FALSE(desktop.has_window("home"));
}

}  // namespace
}  // namespace lwcore
