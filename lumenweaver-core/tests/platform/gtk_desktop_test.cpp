// The real desktop layer under a private X server: the first window shows the pack launcher over the
// test's packs, in English and in Chinese; page calls take the permission check and the dispatcher,
// events reach the page, and pictures of the window are written into the build folder.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <unordered_set>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "foundation/json.hpp"
#include "platform/desktop_gtk.hpp"
#include "support/desktop_content.hpp"
#include "support/desktop_watchdog.hpp"
#include "support/eventually.hpp"
#include "support/feed_server.hpp"
#include "support/loopback.hpp"
#include "support/shell_services.hpp"
#include "support/xvfb.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// Drives the GTK desktop with real pages and compares what they report with the expected texts,
// urls and pictures. A test that shows a window sets its handlers first, creates the window on
// Ready, and goes on from page loads and script answers. Those callbacks write into locals of the
// test, which is why the locals must live until run() has returned, and the checks follow after
// it. The launcher test adds a feed server and pack folders, so that its cards show different
// states. The fixture holds the display session for the length of a test.
class GtkDesktopTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no desktop is made without a
    // display.
    void SetUp() override { ASSERT_FALSE(session_.display().empty()) << "Xvfb did not start"; }

    test::DesktopSession session_{"lw-gtk"};
    // Refers into session_, so it has to be declared after it: members are initialised in order of
    // declaration.
    const fdn::test::TempDir& home_ = session_.home();
};

// A port of 127.0.0.1 that the test holds bound without listening: a connection there is refused,
// and no other program can take the port while the test runs.
class HeldPort {
public:
    // Binding to port 0 lets the system choose a free port, which is then read back. If the socket
    // or the bind fails, port_ stays 0, and the test checks for that before using it. SOCK_CLOEXEC
    // keeps programs started meanwhile from inheriting the descriptor.
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in a = fdn::test::loopback_address(0);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) port_ = fdn::test::bound_port(fd_);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice and give up the port early.
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// A pack gets an entry only when it is launchable. Docs is made without one, and its card ends in
// the disabled "Service (off)" button.
PackSpec test_pack(std::string id, std::string name, std::uint16_t port, bool launchable) {
    PackSpec p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.port = port;
    p.health = "/health";
    if (launchable) p.entry = "server.js";
    return p;
}

// The texts of a page answer that is a JSON array of texts.
std::vector<std::string> texts_of(const std::string& answer) {
    std::vector<std::string> out;
    auto value = fdn::json::parse_value(answer);
    // The error comes back as a list of one text, so the comparison with the expected cards fails
    // and prints the page's real answer.
    if (!value || !value->is_array()) return {"not a list of texts: " + answer};
    for (const auto& item : value->as_array()) out.push_back(item.is_string() ? item.as_string() : fdn::json::to_compact(item));
    return out;
}

// How many colours a picture holds (counting stops at 64).
std::size_t colours_of(const Image& image) {
    std::unordered_set<std::uint32_t> seen;
    // Four bytes make one pixel, packed into one number for the set. The bound i + 3 leaves out an
    // incomplete pixel at the end: 8 bytes give two pixels, 7 bytes one.
    for (std::size_t i = 0; i + 3 < image.rgba.size() && seen.size() < 64; i += 4)
        seen.insert(std::uint32_t(image.rgba[i]) << 24 | std::uint32_t(image.rgba[i + 1]) << 16 |
                    std::uint32_t(image.rgba[i + 2]) << 8 | image.rgba[i + 3]);
    return seen.size();
}

// The header, every card (name, meta line, "|", buttons with "(off)" when disabled) and the footer,
// once the feed has arrived; the page's script is a module, so this waits for it too.
constexpr std::string_view kReadLauncher = R"JS(
    for (let i = 0; i < 400 && !/5\.0 MiB/.test(document.getElementById('cards').textContent); i++)
        await new Promise(r => setTimeout(r, 50));
    const cards = [...document.querySelectorAll('#cards > .pack-card')].map(c => [c.querySelector('h2').textContent,
        ...[...c.querySelectorAll('.pack-card__meta > *')].map(e => e.textContent), '|',
        ...[...c.querySelectorAll('.pack-card__actions > button')].map(b => b.textContent + (b.disabled ? ' (off)' : ''))].join(' / '));
    return [document.documentElement.lang, document.title, document.getElementById('title').textContent,
        document.getElementById('sub').textContent, ...cards, document.getElementById('foot').textContent];
)JS";

// The steps form a chain, each started from the callback of the one before: English cards, page
// calls, English picture, Chinese cards, Chinese picture, locale helper, then the Sharing page.
// The last step closes the window and ends the loop. A failing step ends the loop with code 3 and
// leaves its reason in `failure`.
TEST_F(GtkDesktopTest, HomeShowsThePackLauncher) {
    // Studio runs outside the shell (the feed server answers its health), Atlas is offered by the
    // feed, Mender's folder has no version stamp, Docs has no service and Flow gets no card.
    HeldPort atlas_port, mender_port;
    ASSERT_NE(atlas_port.port(), 0);
    ASSERT_NE(mender_port.port(), 0);
    // 5242880 bytes are 5 × 1024 × 1024, shown as "5.0 MiB". The launcher script waits for that
    // very text to know that the feed has arrived, so the two must change together.
    const std::string feed_doc =
        R"({"schema":"lumenweaver.pack-feed.v1","channel":"stable","target":"linux-x86_64","slots":{},"packs":[)"
        R"({"id":"atlas","name":"Atlas","version":"2.0.0","asset":"atlas-2.0.0.tar.zst","sha256":")" + std::string(64, 'a') +
        R"(","bytes":5242880,"slots":[],"totalBytes":0}]})";
    // One server plays both the feed and the running Studio. Its health answer says 1.1.0 while
    // the folder is stamped 1.0.0, which is what makes the Studio card add "serving v1.1.0".
    test::FeedServer feed({{"/packs/linux-x86_64/packs.json", {{200, feed_doc}}},
                           {"/health", {{200, R"({"ok":true,"version":"1.1.0"})"}}}});
    auto services = test::test_shell_services(home_ / "data", {.feed_base = feed.base()});
    // The test changes a copy and puts it in place of the services' own installation.
    auto installation = std::make_shared<Installation>(*services->installation);
    installation->resource_dir = home_ / "resources";
    installation->manifest.node.version = "22.12.0";
    installation->manifest.packs = {test_pack("flow", "Flow", 3100, false), test_pack("studio", "Studio", feed.port(), true),
                                    test_pack("atlas", "Atlas", atlas_port.port(), true),
                                    test_pack("mender", "Mender", mender_port.port(), true), test_pack("docs", "Docs", 3300, false)};
    services->installation = installation;
    // Made anew so that the supervisor works on the changed installation; this has to come before
    // the invoke handler is made from the services.
    services->supervisor = std::make_shared<SupervisorState>(installation, services->env);
    std::filesystem::create_directories(home_ / "data/packs/studio");
    std::filesystem::create_directories(home_ / "data/packs/mender");
    // Studio gets a stamp and Mender's folder stays empty, which gives "Needs repair". Atlas has
    // no folder at all and shows as available.
    std::ofstream(home_ / "data/packs/studio/.pack-version") << "1.0.0\n";

    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(test::shown_content(*context));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    desktop.set_page_call_handler(page_call_handler(context, make_invoke_handler(*services), services->env));
    desktop.set_menu_bar({MenuItem::submenu("_File", {MenuItem::action("quit", "_Quit", "CmdOrCtrl+Q")})});

    struct Shot {
        std::string path;
        std::string error;
        std::size_t colours = 0;
        std::vector<std::uint8_t> rgba;
    };
    const fdn::test::KeptPicture kept_en("home-en.png"), kept_zh("home-zh.png");
    Shot en{kept_en.path()}, zh{kept_zh.path()};
    std::string window_title, probe, sharing, failure;
    std::vector<std::string> english, chinese;
    // exit() only asks the loop to end, so callers return at once after this and do not start the
    // next step.
    auto fail_and_exit = [&](EventLoop& d, const std::string& what) {
        failure = what;
        d.exit(3);
    };
    // A picture of the window, decoded again through the toolkit, then `next`.
    auto take = [&](Desktop& d, Shot& shot, std::function<void()> next) {
        // The callback runs after take() has returned, so `next` is captured by value. The desktop
        // and the shot are held by reference and must outlive the loop.
        d.snapshot_png("home", shot.path, [&d, &shot, next](fdn::Result<void> s) {
            if (!s) shot.error = s.error().text;
            std::ifstream in(shot.path, std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            if (auto image = d.decode_png(bytes)) {
                shot.colours = colours_of(*image);
                // Moved out only after the colours have been counted from it.
                shot.rgba = std::move(image->rgba);
            } else if (shot.error.empty()) {
                // An error of the snapshot itself is kept, as the failed decoding that may follow
                // from it says less.
                shot.error = image.error().text;
            }
            // Goes on even after an error; the shot's error text is checked at the end, so the
            // remaining steps still give their results.
            next();
        });
    };

    // Safety net: a hung web process must not hang the suite.
    test::DesktopWatchdog watchdog(desktop);

    // The steps, in order; each starts the next once the page has answered.
    std::function<void(Desktop&)> read_english, call_from_page, read_chinese, check_locale_helper;
    // The four steps are declared before the first is assigned, because each lambda names a later
    // one. They capture by reference and find it filled in by the time they run.
    read_english = [&](Desktop& d) {
        // English through the page's own switch; the probe also listens for the progress event.
        d.evaluate("home", std::string(R"JS(
            // The switch is mounted by the page's module, which a busy machine may not have run yet.
            for (let i = 0; i < 400 && !document.querySelector('#locale-switch [data-locale="en"]'); i++)
                await new Promise(r => setTimeout(r, 50));
            document.querySelector('#locale-switch [data-locale="en"]').click();
            window.__lwGot = null;
            await window.__LUMENWEAVER__.event.listen('lw:pack-progress', e => { window.__lwGot = e.payload; });
        )JS") + std::string(kReadLauncher), [&](fdn::Result<std::string> r) {
            if (!r) return fail_and_exit(d, "English launcher: " + r.error().text);
            english = texts_of(*r);
            window_title = d.window_title("home").value_or("");
            // Sent once the script has answered, that is, after its listen() was awaited; an event
            // sent sooner could reach a page that is not listening yet.
            d.emit("lw:pack-progress", R"({"id":"atlas","phase":"shared","percent":40})");
            call_from_page(d);
        });
    };
    call_from_page = [&](Desktop& d) {
        // The script waits up to 500 × 20 ms, ten seconds, for the event. The refused calls turn
        // their rejection into a value with the second argument of then(), so one refusal does not
        // end the script and all the answers come back in one object.
        d.evaluate("home", R"JS(
            const api = window.__LUMENWEAVER__;
            const out = {};
            for (let i = 0; i < 500 && !window.__lwGot; i++) await new Promise(r => setTimeout(r, 20));
            out.event = window.__lwGot;
            const atlas = document.querySelector('[data-id="atlas"]').closest('.pack-card');
            out.atlas = atlas.querySelector('.pack-bar > i').style.width + ' ' + atlas.querySelector('[data-act]').textContent;
            out.denied = await api.core.invoke('authority_role_set', {}).then(() => 'granted', e => e);
            out.refused = await api.core.invoke('install_pack', {}).then(() => 'answered', e => e);
            out.unknownPlugin = await api.core.invoke('plugin:dialog|save', {}).then(() => 'granted', e => e);
            out.version = await api.app.getVersion();
            return out;
        )JS", [&](fdn::Result<std::string> r) {
            if (!r) return fail_and_exit(d, "page calls: " + r.error().text);
            probe = *r;
            // The picture must be finished before the language changes, or it could show the
            // Chinese page.
            take(d, en, [&] { read_chinese(d); });
        });
    };
    read_chinese = [&](Desktop& d) {
        // The same reader serves both languages, since "5.0 MiB" stands in the Atlas card either
        // way.
        d.evaluate("home", "document.querySelector('#locale-switch [data-locale=\"zh-CN\"]').click();" + std::string(kReadLauncher),
                   [&](fdn::Result<std::string> r) {
                       if (!r) return fail_and_exit(d, "Chinese launcher: " + r.error().text);
                       chinese = texts_of(*r);
                       take(d, zh, [&] { check_locale_helper(d); });
                   });
    };
    check_locale_helper = [&](Desktop& d) {
        // This step replaces navigator.languages and the page's texts, so it comes after the cards
        // have been read and photographed. The navigation that follows discards those changes, but
        // localStorage outlasts it: the "zh-CN" stored at the end is what the Sharing page finds.
        d.evaluate("home", R"JS(
            // The locale helper, the very module instance the launcher runs.
            const { normalizeLocale, browserLocale, detectedLocale, savedLocale, localeMode, switchLocale,
                    useAutomaticLocale, currentLocale, t, clearLocalePreference, initLocale } = await import('./locale.mjs');
            const L = {};
            L.norm = ['zh-TW', 'zh-Hant-HK', 'english', ' EN-us ', 'zh', 'en', null].map(normalizeLocale).join(',');
            const setLangs = (list) => Object.defineProperty(navigator, 'languages', { value: list, configurable: true });
            clearLocalePreference();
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
            L.zh = [t('state.running', { port: 1 }), t('no.such.key'), document.documentElement.lang,
                    document.getElementById('locale-switch').getAttribute('aria-label')].join('|');
            // A key only the English branch has shows in English.
            initLocale({ en: { only: { en: 'English only' } }, 'zh-CN': {} });
            L.fallback = currentLocale() + '|' + t('only.en');
            const out = { locale: L };
            localStorage.setItem('rovoze.locale', 'zh-CN');
            out.storage = localStorage.getItem('rovoze.locale');
            out.origin = location.origin + location.pathname;
            return out;
        )JS", [&](fdn::Result<std::string> r) {
            if (!r) return fail_and_exit(d, "locale helper: " + r.error().text);
            // Added to the answer of the page calls; the checks look for pieces of the joined
            // text, so it need not be one valid JSON document.
            probe += *r;
            // The Sharing page loads its module from the same origin.
            auto nav = d.navigate("home", local_page_url("/sharing.html"));
            if (!nav) return fail_and_exit(d, nav.error().text);
        });
    };

    // Tells the two pages apart: load 1 is the launcher, load 2 the Sharing page, and further
    // loads are ignored.
    int loads = 0;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != "home") return;
        if (++loads == 1) return read_english(d);
        if (loads != 2) return;
        // Waits up to 200 × 50 ms for the overview tab to have content. A page whose module did
        // not run reports "none" in place of its title.
        d.evaluate("home", R"JS(
            for (let i = 0; i < 200 && !document.querySelector('#tab-overview > *'); i++)
                await new Promise(r => setTimeout(r, 50));
            const painted = document.querySelector('#tab-overview > *');
            return (painted ? document.title : 'none') + '|' + localStorage.getItem('rovoze.locale');
        )JS", [&](fdn::Result<std::string> r) {
            sharing = r ? *r : "error: " + r.error().text;
            // Closing the last window asks to exit without a code; the run handler keeps the loop.
            d.close_window("home");
            // Posted rather than called, so that it runs in a later turn of the loop. The close
            // has then already led to its own exit request, the one without a code.
            d.post([&d] { d.exit(0); });
        });
    });

    std::vector<std::string> run_events;
    int code = desktop.run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind == RunEventKind::ExitRequested) {
            run_events.push_back(ev.exit_code ? "exit-requested " + std::to_string(*ev.exit_code) : "exit-requested none");
            // Asks whether a code is there, not what it is: the request without a code is held
            // back, while exit(0) carries a code and goes through.
            ev.prevent_exit = !ev.exit_code;
        }
        if (ev.kind == RunEventKind::Exit) run_events.push_back("exit");
        if (ev.kind != RunEventKind::Ready) return;
        auto created = d.create_window({"home", local_page_url("/index.html"), "Lumenweaver", 900, 600});
        if (!created) return fail_and_exit(d, created.error().text);
    });
    watchdog.finish();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(window_title, "Lumenweaver");
    const std::string studio = std::to_string(feed.port());
    const std::string logs = (home_ / "data/logs").string();
    // In the order of the reader script: language, document title, heading, subtitle, the cards,
    // footer. Flow is in the manifest but must be missing here.
    EXPECT_EQ(english, (std::vector<std::string>{
                           "en", "Lumenweaver", "Lumenweaver", "v1.3.114 · linux-x86_64 · Node 22.12.0",
                           "Studio / Running on :" + studio + " · not started by Lumenweaver / v1.0.0 / serving v1.1.0 / | / Open",
                           "Atlas / Available · 5.0 MiB download / | / Install",
                           "Mender / Needs repair / Needs repair · no .pack-version stamp / | / Repair",
                           "Docs / Not installed / | / Service (off)", "Logs: " + logs}));
    // The reason "no .pack-version stamp" stays in English on the Chinese card; the text around it
    // is translated.
    EXPECT_EQ(chinese, (std::vector<std::string>{
                           "zh-CN", "Lumenweaver", "Lumenweaver", "v1.3.114 · linux-x86_64 · Node 22.12.0",
                           "Studio / 运行中 :" + studio + " · 非本应用启动 / v1.0.0 / 实际运行 v1.1.0 / | / 打开",
                           "Atlas / 可安装 · 需下载 5.0 MiB / | / 安装",
                           "Mender / 需要修复 / 需要修复 · no .pack-version stamp / | / 修复",
                           "Docs / 未安装 / | / 服务 (off)", "日志： " + logs}));
    EXPECT_NE(probe.find(R"("event":{"id":"atlas","phase":"shared","percent":40})"), std::string::npos) << probe;
    // The 40% is the width of the progress bar, set by the event sent from the test, followed by
    // the label of the card's button.
    EXPECT_NE(probe.find(R"("atlas":"40% Install")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("denied":"Command authority_role_set not allowed by ACL")"), std::string::npos) << probe;
    // This call got past the permission check and failed on its missing id, unlike `denied` and
    // `unknownPlugin`, which are stopped by the ACL.
    EXPECT_NE(probe.find(R"("refused":"invalid args `id` for command `install_pack`: command install_pack missing required key id")"),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find(R"("unknownPlugin":"Command plugin:dialog|save not allowed by ACL")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("version":"1.3.114")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("locale":{"norm":"zh-CN,zh-CN,,en,zh-CN,en,","zhHk":"zh-CN|zh-CN","frOnly":"|en",)"
                         R"("savedDe":"|auto","pressEn":"en|manual|en","buttons":"ZH=false,EN=true,Auto=false",)"
                         R"("auto":"null|auto|en","t":"Running on :3510|Running on :{port}|Running on :{port}",)"
                         "\"zh\":\"\u8fd0\u884c\u4e2d :1|no.such.key|zh-CN|\u754c\u9762\u8bed\u8a00\",\"fallback\":\"zh-CN|English only\"}"),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find(R"("storage":"zh-CN")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("origin":"lwui://localhost/index.html")"), std::string::npos) << probe;
    // Answers arrive as JSON, so a text keeps its quotes.
    EXPECT_EQ(sharing, "\"Rovoze 本地共享|zh-CN\"");
    for (const Shot* shot : {&en, &zh}) {
        EXPECT_EQ(shot->error, "") << shot->path;
        // A window that painted nothing would give a picture of a single colour.
        EXPECT_GT(shot->colours, 1u) << shot->path << " is all one colour";
        EXPECT_TRUE(std::filesystem::exists(shot->path)) << shot->path;
    }
    EXPECT_NE(en.rgba, zh.rgba) << "the two languages look the same";
    // Closing the last window asks first and is held back; the posted exit(0) asks again with its
    // code and is followed by the real exit.
    EXPECT_EQ(run_events, (std::vector<std::string>{"exit-requested none", "exit-requested 0", "exit"}));
    EXPECT_FALSE(desktop.has_window("home"));
}

// The refusal comes from create_window itself, so no loop is run. The error names the url, and no
// window may be left under the label.
TEST_F(GtkDesktopTest, ShellWindowsOnlyShowLocalPagesAndLoopbackServices) {
    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(test::shown_content(*context));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    auto r = desktop.create_window({"home", "https://example.com/"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "windows may not show https://example.com/");
    EXPECT_FALSE(desktop.has_window("home"));
}

// Two navigations start from the page: one to a lumenweaver: link, which the handler refuses, and
// one to a local page, which it allows. The load of that local page is the second one and ends the
// run.
TEST_F(GtkDesktopTest, APagesNavigationAsksTheWindowsHandler) {
    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    auto made = make_gtk_desktop(test::shown_content(*context));
    ASSERT_TRUE(made.has_value()) << made.error().text;
    auto& desktop = **made;
    std::vector<std::string> asked;
    std::string stayed, failure;
    int loads = 0;
    test::DesktopWatchdog watchdog(desktop);
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != "nav") return;
        if (++loads > 1) {
            d.exit(0);
            return;
        }
        // The caught link leaves the page where it is; the local page that follows is let through.
        d.evaluate("nav", R"JS(
            location.href = 'lumenweaver://tray?action=open-file';
            await new Promise(r => setTimeout(r, 500));
            const here = location.href;
            setTimeout(() => { location.href = 'lwui://localhost/sharing.html'; }, 0);
            return here;
        )JS", [&](fdn::Result<std::string> r) {
            if (!r) {
                failure = r.error().text;
                d.exit(3);
                return;
            }
            // No exit here: the timer set by the script still has to fire and load the next page.
            stayed = *r;
        });
    });
    int code = desktop.run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        WindowOptions nav{"nav", local_page_url("/index.html")};
        nav.native_drag_drop = false;
        // Returning false stops the navigation. The url is recorded first, so refused ones appear
        // in `asked` as well.
        nav.on_navigation = [&](const DesktopRoles&, const std::string& label, const std::string& url) {
            asked.push_back(label + " " + url);
            return !url.starts_with("lumenweaver:");
        };
        if (auto r = d.create_window(nav); !r) {
            failure = r.error().text;
            d.exit(3);
        }
    });
    watchdog.finish();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(stayed, "\"lwui://localhost/index.html\"");
    // The window's first page is the shell's own load: not asked.
    EXPECT_EQ(asked, (std::vector<std::string>{"nav lumenweaver://tray?action=open-file",
                                               "nav lwui://localhost/sharing.html"}));
    // The window's url has moved on to the allowed page.
    EXPECT_EQ(desktop.window_url("nav"), "lwui://localhost/sharing.html");
}

// Two desktops of one process share its web context; each window is served the pages of the desktop
// that made it, not those of the desktop made last.
TEST_F(GtkDesktopTest, EachDesktopsWindowsAreServedItsOwnPages) {
    auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
    // Copies the usual content and replaces its page source with one that answers any path with
    // the same word. The word is captured by value because the content outlives this call.
    auto content_saying = [&](std::string word) {
        DesktopContent content = *test::shown_content(*context);
        content.serve_page = [word](std::string_view) -> std::optional<fdn::Result<ServedPage>> {
            return fdn::Result<ServedPage>(ServedPage{"text/html; charset=utf-8", "<!doctype html><title>" + word + "</title><p>" + word});
        };
        return std::make_shared<const DesktopContent>(std::move(content));
    };
    auto first = make_gtk_desktop(content_saying("first"));
    ASSERT_TRUE(first.has_value()) << first.error().text;
    // Made last and not run, but kept alive: if the newest desktop's pages were served to every
    // window, the text read below would be "second".
    auto second = make_gtk_desktop(content_saying("second"));
    ASSERT_TRUE(second.has_value()) << second.error().text;
    auto& desktop = **first;
    std::string shown, failure;
    test::DesktopWatchdog watchdog(desktop);
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != "own") return;
        desktop.evaluate("own", "return document.body.textContent;", [&](fdn::Result<std::string> r) {
            if (r) shown = *r;
            else failure = r.error().text;
            // The code is 0 whether or not the script succeeded; after an error `shown` stays
            // empty and its comparison fails.
            desktop.exit(0);
        });
    });
    int code = desktop.run([&](Desktop& d, RunEvent& ev) {
        if (ev.kind != RunEventKind::Ready) return;
        if (auto r = d.create_window({"own", local_page_url("/index.html")}); !r) {
            failure = r.error().text;
            d.exit(3);
        }
    });
    watchdog.finish();
    EXPECT_EQ(code, 0) << failure;
    EXPECT_EQ(shown, "\"first\"");
}

}  // namespace
}  // namespace lwcore
