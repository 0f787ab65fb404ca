// A desktop ended while a page call's work still runs on the shell's blocking pool, on both desktops:
// the work is held by a feed that answers nothing more until the desktop has begun to end; the
// desktop waits for it before any of its roles ends, and its answer reaches no page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app_config/app_config.hpp"
#include "commands/page_calls.hpp"
#include "platform/desktop_gtk.hpp"
#include "platform/desktop_headless.hpp"
#include "support/desktop_content.hpp"
#include "support/eventually.hpp"
#include "support/feed_server.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace lwcore {
namespace {

using namespace std::chrono_literals;

TEST(DesktopEnd, WorkStillRunningEndsBeforeTheDesktopAndReachesNoPage) {
    test::DesktopSession session("lw-end");
    ASSERT_FALSE(session.display().empty()) << "Xvfb did not start";
    struct Case {
        const char* desktop;
        bool gtk;
    };
    for (const Case c : {Case{"headless", false}, Case{"gtk", true}}) {
        SCOPED_TRACE(c.desktop);
        // The feed sends its head and one byte of the body, then nothing until the test lets it go.
        test::FeedServer feed({{"/packs/linux-x86_64/packs.json",
                                {{.body = std::string(64, ' '), .cut_after = 1, .stall = true}}}});
        fdn::test::TempDir data("lw-end-data");
        auto services = test::test_shell_services(
            data.path(), {.feed_base = feed.base(), .env = {{"HOME", session.home().path().string()}}});
        auto context = std::make_shared<const AppContext>(build_context(PageSet::embedded()));
        std::unique_ptr<Desktop> desktop;
        if (c.gtk) {
            auto made = make_gtk_desktop(test::shown_content(*context));
            ASSERT_TRUE(made.has_value()) << made.error().text;
            desktop = std::move(*made);
        } else {
            desktop = std::make_unique<HeadlessDesktop>(test::shown_content(*context), HeadlessScript{});
        }
        desktop->set_page_call_handler(page_call_handler(context, make_invoke_handler(*services), services->env));

        // The loop ends once the page's call has reached the feed.
        std::atomic<int> answers{0};
        std::thread asked([&] {
            (void)fdn::test::eventually([&] { return !feed.requests().empty(); }, 90s);
            desktop->exit(0);
        });
        desktop->run([&](Desktop& d, RunEvent& ev) {
            if (ev.kind != RunEventKind::Ready) return;
            (void)d.create_window({"home", local_page_url("/index.html"), "Lumenweaver", 800, 500});
            // The real home page asks for the feed as it loads; the headless one is asked here.
            if (!c.gtk)
                static_cast<HeadlessDesktop&>(d).page_invoke("home", "fetch_pack_feed", "{}",
                                                             [&](fdn::Result<std::string>) { ++answers; });
        });
        asked.join();
        EXPECT_EQ(feed.requests().size(), 1u);

        const std::shared_ptr<DesktopWork> work = desktop->work();
        EXPECT_FALSE(work->closed());
        std::thread letting_go([&] {
            (void)fdn::test::eventually([&] { return work->closed(); }, 90s);
            feed.end_stalls();
        });
        desktop.reset();
        letting_go.join();
        // The desktop refuses work from its end on, and what it waited for has finished.
        EXPECT_FALSE(work->enter().has_value());
        EXPECT_FALSE(work->hold([] {}).has_value());
        EXPECT_TRUE(services->pool->wait_drained(30'000ms));
        EXPECT_EQ(answers.load(), 0);
    }
}

}  // namespace
}  // namespace lwcore
