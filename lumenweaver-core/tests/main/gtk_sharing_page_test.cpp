// The real desktop under a private X server with a fresh home: a Sharing link opens the "sharing-setup"
// window, whose page reads the shell's own sharing status and shows the setup card of a device that
// never joined (its picture is kept in the build folder as sharing-setup.png).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <unordered_set>

#include "desktop_helpers/window_helpers.hpp"
#include "foundation/json.hpp"
#include "main/shell_links.hpp"
#include "support/gtk_shell.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

// How many colours a picture holds (counting stops at 64).
std::size_t colours_of(const Image& image) {
    std::unordered_set<std::uint32_t> seen;
    for (std::size_t i = 0; i + 3 < image.rgba.size() && seen.size() < 64; i += 4)
        seen.insert(std::uint32_t(image.rgba[i]) << 24 | std::uint32_t(image.rgba[i + 1]) << 16 |
                    std::uint32_t(image.rgba[i + 2]) << 8 | image.rgba[i + 3]);
    return seen.size();
}

// The page's language, the header's status tag, and the setup card's title, lines and buttons, once
// the card is there (the page's modules and its first read may take a while on a busy machine).
constexpr std::string_view kReadSetupCard = R"JS(
    let card = null;
    for (let i = 0; i < 600 && !(card = document.querySelector('#tab-overview [data-key="setup-card"]')); i++)
        await new Promise(r => setTimeout(r, 50));
    if (!card) return { missing: document.body.innerText };
    return {
        lang: document.documentElement.lang,
        tag: document.getElementById('hdr-status-text').textContent,
        lines: [...card.querySelectorAll(':scope > b, :scope > .stamp:not(#setup-msg)')].map(e => e.textContent),
        buttons: [...card.querySelectorAll('button')].map(b => b.textContent),
    };
)JS";

TEST(GtkSharingPage, TheSetupWindowShowsTheCardOfADeviceThatNeverJoined) {
    test::DesktopSession session("lw-gtk-sharing");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    const fdn::test::TempDir& home = session.home();

    auto inst = test::development_installation(home.path());
    const auto env = platform::Environment::of({{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"}});
    auto services = test::shell_services_over(inst, env);

    auto shell = test::make_gtk_shell(services);
    ASSERT_TRUE(shell.has_value()) << shell.error().text;
    Desktop& desktop = *shell->desktop;
    const auto handle = shell->handle;
    const std::string label(kSharingSetupLabel);
    const fdn::test::KeptPicture kept("sharing-setup.png");
    const std::string shot = kept.path();

    std::string shown, failure;
    std::size_t colours = 0;
    bool looked = false;
    desktop.set_window_event_handler([&](const DesktopRoles&, WindowEvent& ev) {
        Desktop& d = desktop;
        if (ev.kind != WindowEventKind::PageLoaded || ev.label != label || looked) return;
        looked = true;
        d.evaluate(label, std::string(kReadSetupCard), [&](fdn::Result<std::string> r) {
            if (r) shown = *r;
            else failure = "sharing page: " + r.error().text;
            d.snapshot_png(label, shot, [&](fdn::Result<void> s) {
                if (!s) failure = "snapshot: " + s.error().text;
                std::ifstream in(shot, std::ios::binary);
                const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
                if (auto image = d.decode_png(bytes)) colours = colours_of(*image);
                else if (failure.empty()) failure = "picture: " + image.error().text;
                d.exit(0);
            });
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

    auto doc = fdn::json::parse_value(shown);
    ASSERT_TRUE(doc && doc->is_object()) << shown;
    ASSERT_EQ(doc->find("missing"), nullptr) << shown;
    EXPECT_EQ(fdn::json::to_compact(*doc->find("lang")), R"("zh-CN")");
    EXPECT_EQ(fdn::json::to_compact(*doc->find("tag")), R"("需要设置")");
    const auto& lines = doc->find("lines")->as_array();
    ASSERT_GE(lines.size(), 3u) << shown;
    EXPECT_EQ(lines[0].as_string(), "设置这台设备");
    EXPECT_EQ(lines[1].as_string(), "这台设备还没有加入 Rovoze。");
    EXPECT_EQ(fdn::json::to_compact(*doc->find("buttons")).find(R"("重新检查")") != std::string::npos, true) << shown;
    // A blank or single-colour window would mean the page never painted.
    EXPECT_GE(colours, 8u) << shot;
}

}  // namespace
}  // namespace lwcore
