// The shell's window, dialog and browser helpers on a running headless desktop, called from threads
// other than the loop's (as workers call them) and from the loop itself.
#include <gtest/gtest.h>

#include <latch>

#include "desktop_helpers/browser.hpp"
#include "desktop_helpers/window_helpers.hpp"
#include "tray/workspace_add_report.hpp"
#include "support/live_desktop.hpp"

namespace lwcore {
namespace {

// Exercises the helpers against a LiveDesktop, whose loop runs on a thread of its own while the
// test calls from outside. on_loop runs a piece of code on the loop's thread and is done when it
// returns; work handed to workers is awaited with settle, wait_for_line or a latch before anything
// is checked. Results are read mostly from the lines the desktop writes and from the log, so
// counts of lines stand for windows created or focused. Here the home window is created by the
// first call and minimized, so that the second has something to undo; each later call adds one
// focus line and no window.
TEST(HomeWindow, CreatedOnceThenBroughtForwardFromAnyThread) {
    test::LiveDesktop live;
    ASSERT_TRUE(ensure_home_window(live.app()).has_value());
    EXPECT_EQ(live.count("window-created home lwui://localhost/index.html"), 1u);
    EXPECT_EQ(live.count("window-options home title=Lumenweaver size=1100x760 min=880x600 scripts=0"), 1u);

    live.on_loop([](HeadlessDesktop& d) { d.window_command("home", WindowCommand::Minimize); });
    ASSERT_TRUE(ensure_home_window(live.app()).has_value());
    // On the loop thread itself the helper acts directly instead of waiting for the loop.
    fdn::Result<void> on_loop = fdn::fail("not run");
    live.on_loop([&](HeadlessDesktop&) { on_loop = ensure_home_window(live.app()); });
    EXPECT_TRUE(on_loop.has_value());
    EXPECT_EQ(live.count("window-created home lwui://localhost/index.html"), 1u);
    EXPECT_EQ(live.count("unminimized home"), 1u);
    EXPECT_EQ(live.count("focused home"), 2u);
    std::optional<WindowState> state;
    live.on_loop([&](HeadlessDesktop& d) { state = d.window_state("home"); });
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->visible && state->focused && !state->minimized);

    // Once the loop has ended nothing waits for it: the failure is logged, not hung on.
    live.stop();
    auto gone = ensure_home_window(live.app());
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, kEventLoopGone);
    open_home(live.app());
    // The log holds this one entry after two failed calls: ensure_home_window hands its failure to
    // the caller, and open_home is the one that logs it.
    EXPECT_EQ(live.log(), (std::vector<std::string>{"open Lumenweaver Home failed: the desktop's event loop is not running"}));
}

TEST(HomeWindow, SpawnShellTaskOpensHomeOnAWorker) {
    test::LiveDesktop live;
    spawn_shell_task(live.app());
    spawn_shell_task(live.app());
    // Both tasks must be finished before the lines are counted. Whichever comes first creates the
    // window and the other focuses it, so one of each is right in either order.
    ASSERT_TRUE(live.settle());
    EXPECT_EQ(live.count("window-created home lwui://localhost/index.html"), 1u);
    EXPECT_EQ(live.count("focused home"), 1u);
}

TEST(Dialogs, ShownByAWorkerWithoutWaitingAndAnsweredThere) {
    HeadlessScript script;
    // The message is shown by a worker that may reach the desktop after the question: both answers
    // are the same so that the order the two dialogs arrive in does not matter.
    script.dialog_answers = {1, 1};
    test::LiveDesktop live(script);
    ASSERT_TRUE(ensure_home_window(live.app()).has_value());
    show_message_dialog(live.app(), "Rovoze Sharing could not open", "cause");
    std::optional<std::size_t> answer;
    std::thread::id answered_on;
    // The callback runs on another thread and writes to locals of this test. Counting down after
    // the writes makes them visible once wait() returns, and waiting keeps the locals alive until
    // then.
    std::latch answered(1);
    ask_in_dialog(live.app(),
                  {.title = "Change tray login setting",
                   .message = "Enable automatic startup for the Lumenweaver tray?",
                   .buttons = {"Enable", "Cancel"},
                   .parent_label = "home"},
                  [&](std::optional<std::size_t> a) {
                      answer = a;
                      answered_on = std::this_thread::get_id();
                      answered.count_down();
                  });
    answered.wait();
    // Answer 1 is the index of Cancel, the second button.
    EXPECT_EQ(answer, 1u);
    EXPECT_NE(answered_on, std::this_thread::get_id());
    // The question's answer says nothing about whether the message has been shown yet, so its line
    // is waited for. It names no parent window, while the question's parent_label turns its line
    // into "dialog-over home".
    EXPECT_TRUE(live.wait_for_line("dialog Rovoze Sharing could not open: cause"));
    EXPECT_TRUE(live.wait_for_line(
        "dialog-over home Change tray login setting: Enable automatic startup for the Lumenweaver tray?"));
}

TEST(SharingPair, HidesTheOtherWindowOnly) {
    struct Case {
        std::string shown;
        std::vector<std::string> existing;
        std::vector<std::string> hidden;
    };
    // Only the exact text "sharing" hides the setup window; the row with a capital S hides
    // sharing, as sharing-setup does. If the window to hide doesn't exist, the call still succeeds
    // and hides nothing.
    const Case cases[] = {
        {"sharing", {"sharing", "sharing-setup"}, {"hidden sharing-setup"}},
        {"sharing-setup", {"sharing", "sharing-setup"}, {"hidden sharing"}},
        {"Sharing", {"sharing", "sharing-setup"}, {"hidden sharing"}},
        {"sharing", {"sharing"}, {}},
        {"", {}, {}},
    };
    for (const auto& c : cases) {
        // A new desktop for each case, so that lines of an earlier one can't be counted.
        test::LiveDesktop live;
        live.on_loop([&](HeadlessDesktop& d) {
            for (const auto& label : c.existing) ASSERT_TRUE(d.create_window({label, packaged_sharing_url()}).has_value());
        });
        ASSERT_TRUE(hide_sharing_window(live.app(), c.shown).has_value()) << c.shown;
        std::vector<std::string> hidden;
        for (const auto& l : live.lines())
            if (l.starts_with("hidden ")) hidden.push_back(l);
        EXPECT_EQ(hidden, c.hidden) << c.shown;
    }
}

TEST(NewWindows, NeverOpenAWindowAndSendOnlyPlainWebAddressesToTheBrowser) {
    test::LiveDesktop live;
    live.on_loop([&](HeadlessDesktop& d) {
        WindowOptions pack{"build-5173", "http://127.0.0.1:5173/"};
        // Has to be set before create_window, which is handed the options. It takes the pool
        // because the browser is opened by a worker and not on the loop.
        pack.on_new_window = open_new_window_in_browser(live.app().pool);
        ASSERT_TRUE(d.create_window(pack).has_value());
        for (const char* url : {"https://example.invalid/a", "https://user@example.invalid/", "https://u:p@example.invalid/",
                                "mailto:someone@example.invalid", "file:///etc/passwd"})
            d.request_new_window("build-5173", url);
    });
    // The first address must have been opened before the opener is told to fail, or it could meet
    // that failure too.
    ASSERT_TRUE(live.settle());
    live.desktop().set_opener_failure("no handler for https");
    live.on_loop([](HeadlessDesktop& d) { d.request_new_window("build-5173", "http://example.invalid/b"); });
    // The dialog follows the failed attempt, so once its line is there the open-url-failed line
    // can be collected below.
    EXPECT_TRUE(live.wait_for_line("dialog Could not open browser: cannot open Rovoze website: no handler for https"));
    std::vector<std::string> opened;
    for (const auto& l : live.lines())
        if (l.starts_with("open-url") || l.starts_with("window-created")) opened.push_back(l);
    // Five addresses were asked for first and one has a line: those with a user name, with or
    // without a password, and the mailto and file ones leave nothing. Collecting window-created
    // lines as well shows that pack's own window stayed the only one.
    EXPECT_EQ(opened, (std::vector<std::string>{"window-created build-5173 http://127.0.0.1:5173/",
                                                "open-url https://example.invalid/a",
                                                "open-url-failed http://example.invalid/b"}));
}

TEST(Activation, DispatchesOnAWorkerWithoutWaiting) {
    test::LiveDesktop live;
    std::latch release(1), done(1);
    std::string seen;
    std::thread::id ran_on;
    auto links = std::make_shared<LinkDispatcher>();
    links->set_dispatch([&](const std::string& link) {
        // Holds the dispatcher until the test lets go. If spawn_activation ran it in the calling
        // thread, that thread would wait here and never reach release.count_down(), so merely
        // getting past the call is the proof.
        release.wait();
        seen = link;
        ran_on = std::this_thread::get_id();
        // Comes last, because the test reads seen and ran_on as soon as done.wait() returns.
        done.count_down();
    });
    // Returns while the dispatcher is still held.
    spawn_activation(live.app(), links, "lumenweaver://tray?action=open-home");
    release.count_down();
    done.wait();
    EXPECT_EQ(seen, "lumenweaver://tray?action=open-home");
    EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(WorkspaceAdd, AFailureIsLoggedAndShown) {
    HeadlessScript script;
    script.picker_answers = {std::vector<std::string>{"/w"}};
    // No home: neither the gateway's worker session nor the worker program can be found (and the
    // Sharing window, opened first, says why it shows no live panel).
    test::LiveDesktop live(script);
    TrayAgentState tray(std::make_shared<ServiceJobs>());
    report_workspace_add_failure(live.app(), tray, std::make_shared<SharingState>(platform::Environment::of({})),
                                 Installation{});
    // Two entries in a fixed order: the Sharing window is opened first and logs its own missing
    // panel, then the failed add is logged.
    ASSERT_EQ(live.log().size(), 2u);
    EXPECT_TRUE(live.log()[0].starts_with("live Rovoze Sharing panel unavailable: ")) << live.log()[0];
    // The wording of the cause isn't fixed here. It is cut from the log entry and looked for in
    // the dialog, so the user is shown the same cause that was logged.
    const std::string cause = live.log()[1].substr(std::string("add Rovoze Workspace failed: ").size());
    EXPECT_TRUE(live.log()[1].starts_with("add Rovoze Workspace failed: ")) << live.log()[1];
    EXPECT_TRUE(live.wait_for_line("dialog Rovoze Workspace could not be added: " + cause));
}

TEST(TrayLinks, WholeTextsOnly) {
    struct Case {
        const char* url;
        bool tray;
    };
    // The match is on the whole text and its case: a further parameter, a scheme in capitals or
    // another host makes it no tray link. The open-home action isn't one either, although the
    // activation test above dispatches that very link.
    const Case cases[] = {
        {"lumenweaver://tray?action=open-file", true},      {"lumenweaver://tray?action=open-folder", true},
        {"lumenweaver://tray?action=add-workspace", true},  {"lumenweaver://tray?action=check-updates", true},
        {"lumenweaver://tray?action=open-file&x=1", false}, {"lumenweaver://tray?action=open-home", false},
        {"LUMENWEAVER://tray?action=open-file", false},     {"lumenweaver://sharing?action=open-sharing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_tray_link(c.url), c.tray) << c.url;
    EXPECT_EQ(packaged_sharing_url(), "lwui://localhost/sharing.html");
}

}  // namespace
}  // namespace lwcore
