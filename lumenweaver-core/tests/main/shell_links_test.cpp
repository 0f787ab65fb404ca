// The link dispatcher, the destination opener and the activation loop in-process, over the headless
// desktop: what each link action starts, what the opener refuses before any service starts, how a
// workbench window is reused, and the loop over a real broker's channel.
#include <gtest/gtest.h>

#include <thread>

#include "foundation/http_client.hpp"
#include "main/activation_loop.hpp"
#include "main/shell_links.hpp"
#include "session_broker/session_broker.hpp"
#include "main/shell_bench.hpp"
#include "support/eventually.hpp"

namespace lwcore::test {
namespace {

// The rows fix three rules. The first non-empty action pair wins, with %2D and + decoded; without
// one, words in the link decide, where "import" comes before "flow"; and anything that does not
// start with the lower-case scheme gives open-sharing, the empty string included.
TEST(ShellLinks, TheActionIsReadAsTheActivationRouteReadsIt) {
    const std::pair<std::string, std::string> rows[] = {
        {"lumenweaver://tray?action=open-file", "open-file"},
        {"lumenweaver://tray?action=open-file&from=tray", "open-file"},
        {"lumenweaver://x?action=open%2Dhome", "open-home"},
        {"lumenweaver://x?a=1&action=check-updates&action=open-home", "check-updates"},
        {"lumenweaver://x?action=autostart+on", "autostart on"},
        // Only an "action" pair is an action: the substring rule decides the rest.
        {"lumenweaver://x?transaction=autostart-on", "open-sharing"},
        {"lumenweaver://x?action=", "open-sharing"},
        {"lumenweaver://flow", "open-runtime"},
        {"lumenweaver://x/runtime", "open-runtime"},
        {"lumenweaver://import/flow", "import-workspaces"},
        {"lumenweaver://x?action=&flow=1", "open-runtime"},
        {"LUMENWEAVER://tray?action=open-home", "open-sharing"},
        {"https://example.org/?action=open-home", "open-sharing"},
        {"", "open-sharing"},
    };
    // The link is printed with a failure, since the expected action alone would not tell rows
    // apart: several share one.
    for (const auto& [url, action] : rows) EXPECT_EQ(deep_link_action(url), action) << url;
}

// Each action reaches its work once; the work reports its own failure (log line and dialog).
TEST(ShellLinks, EachActionReachesItsWorkOnce) {
    const std::string sharing = "window-created sharing-setup " + local_page_url("/sharing.html");
    const std::string home = "window-created home " + local_page_url("/index.html");
    // One link and all it may cause. The rows are exhaustive for plain dialogs and new windows, so
    // a row with an empty desktop list also states that neither appears.
    struct Row {
        std::string link;
        std::vector<std::optional<std::size_t>> answers;
        std::vector<std::string> desktop;  // each exactly once, in this order among themselves
        std::vector<std::string> log;      // each exactly once
        // One entry for each picker that opens, holding the chosen paths. The default is no
        // answers at all, which lets most rows leave it out.
        std::vector<std::optional<std::vector<std::string>>> picks = {};
    };
    // The picker succeeds with one path that does not exist, so the failure comes from opening the
    // path and not from the picking.
    const std::vector<std::optional<std::vector<std::string>>> missing = {std::vector<std::string>{"/no/such/path"}};
    // The same text is expected in the dialog and in the log line, so the two cannot drift apart
    // unnoticed.
    const std::string no_shell = "Lumenweaver.app / lumenweaver-core.exe not found \u2014 install the desktop shell first.";
    const Row rows[] = {
        {"lumenweaver://tray?action=open-home", {}, {home}, {}},
        // A cancelled picker is no failure.
        {"lumenweaver://tray?action=open-file", {}, {}, {}},
        {"lumenweaver://tray?action=open-file", {}, {"dialog File could not open: path not found"},
         {"open local file failed: path not found"}, missing},
        {"lumenweaver://tray?action=open-folder", {}, {"dialog Folder could not open: path not found"},
         {"open local folder failed: path not found"}, missing},
        // The picker is not answered: a cancelled add, which shows nothing more.
        {"lumenweaver://tray?action=add-workspace", {}, {sharing}, {}},
        {"lumenweaver://tray?action=check-updates", {}, {"dialog Lumenweaver: Auto-update is disabled in development mode."}, {}},
        {"lumenweaver://tray?action=autostart-on", {0},
         {home, "dialog-over home Change tray login setting: Enable automatic startup for the Lumenweaver tray?",
          "dialog Tray login setting was not changed: " + no_shell},
         {"change tray login item failed: " + no_shell}},
        {"lumenweaver://tray?action=autostart-off", {1},
         {home, "dialog-over home Change tray login setting: Disable automatic startup for the Lumenweaver tray?"}, {}},
        {"lumenweaver://tray?action=import-workspaces", {}, {sharing}, {}},
        {"lumenweaver://sharing?action=open-sharing", {}, {sharing}, {}},
        {"lumenweaver://x?action=no-such-action", {}, {sharing}, {}},
        {"lumenweaver://x?transaction=autostart-on", {}, {sharing}, {}},
    };
    for (const auto& r : rows) {
        // A new bench for each row: counts start at zero, and no window from an earlier row can be
        // reused in place of a new one.
        ShellBench bench(r.answers);
        for (const auto& pick : r.picks) bench.desktop().add_picker_answer(pick);
        dispatch_deep_link(bench.app(), bench.services(), r.link);
        // The dispatcher hands the work on, so the lines are complete only after the pool and the
        // loop have come to rest.
        bench.settle();
        const auto lines = bench.lines();
        // Position of the latest expected line found so far. For autostart-on, the home window
        // must come before the question over it, and that before the failure dialog; other lines
        // may stand between them.
        std::size_t last = 0;
        for (const auto& want : r.desktop) {
            EXPECT_EQ(bench.count(want), 1u) << r.link << ": " << want;
            auto at = std::find(lines.begin(), lines.end(), want);
            // A missing line has already failed the count above; without this check the end
            // position would spoil the order test for the lines after it.
            if (at != lines.end()) {
                EXPECT_GE(static_cast<std::size_t>(at - lines.begin()), last) << r.link << ": " << want;
                last = static_cast<std::size_t>(at - lines.begin());
            }
        }
        // Nothing else shows a dialog or makes a window.
        std::size_t dialogs = 0, windows = 0;
        // The prefix without a space takes in both "dialog " and "dialog-over " lines; what
        // remains in a row is a created window.
        for (const auto& want : r.desktop) (want.starts_with("dialog") ? dialogs : windows) += 1;
        // Plain dialogs are all expected ones less those standing over a window: autostart-on
        // expects 2, has 1 over home, and so must show 1 plain. An unexpected dialog-over line
        // fails here too, as it lowers the expected number, which wraps to a huge value when it
        // was zero.
        EXPECT_EQ(bench.count_prefix("dialog "), dialogs - bench.count_prefix("dialog-over ")) << r.link;
        EXPECT_EQ(bench.count_prefix("window-created "), windows) << r.link;
        for (const auto& want : r.log) EXPECT_EQ(bench.log_count(want), 1u) << r.link << ": " << want;
    }
}

// All refusals share one bench on purpose: the two checks after the loop then cover every row at
// once, and the successful open at the end shows that the bench could have started a service.
TEST(ShellLinks, TheOpenerRefusesBeforeAnyServiceStarts) {
    ShellBench bench;
    struct Row {
        std::string id;
        bool window;
        std::string error;
    };
    // "flow" is refused only when a window is asked for, while the unknown and the unlaunchable
    // pack are refused either way. That is why it has a single row here.
    const Row rows[] = {
        {"flow", true, "DU Ridor AZI is retired. Use LWC for workflow editing and Rovoze for tasks and run results."},
        {"nosuch", true, "unknown pack: nosuch"},
        {"nosuch", false, "unknown pack: nosuch"},
        {"docs", true, "Docs is not a launchable workbench"},
        {"docs", false, "Docs is not a launchable workbench"},
    };
    for (const auto& r : rows) {
        auto opened = open_destination(bench.app(), destination_services(*bench.services()), r.id, std::nullopt, r.window);
        // Stops the test when a refusal is missing, because the next line reads the error and
        // there would be none.
        ASSERT_FALSE(opened.has_value()) << r.id;
        EXPECT_EQ(opened.error().message(), r.error) << r.id;
    }
    EXPECT_EQ(bench.count_prefix("window-created "), 0u);
    // The supervisor's table is read directly: an entry would mean that a service had been started
    // before the refusal.
    EXPECT_TRUE(bench.services()->supervisor->table.services.empty());
    // Without a window, "flow" is a service like any other.
    auto flow = open_destination(bench.app(), destination_services(*bench.services()), "flow", std::nullopt, false);
    ASSERT_TRUE(flow.has_value()) << flow.error().message();
    // Compared as one compact string, so the members and their order are fixed as well as the
    // values. "spawned" tells that this call started the service itself.
    EXPECT_EQ(fdn::json::to_compact(*flow),
              R"({"ok":true,"port":)" + std::to_string(bench.port("flow")) + R"(,"outcome":"spawned"})");
    EXPECT_EQ(bench.log_count("pack flow healthy on :" + std::to_string(bench.port("flow"))), 1u);
    EXPECT_EQ(bench.count_prefix("window-created "), 0u);
}

// The Build window opens once with the bridge, its registration and its folder; later opens bring it
// forward, and only a folder it does not have yet is sent to the page.
TEST(ShellLinks, AWorkbenchWindowIsReusedAndToldOfANewFolderOnce) {
    ShellBench bench;
    const std::string port = std::to_string(bench.port("build"));
    // The window's label joins pack id and port, so for port 4100 it would be "build-4100".
    // Registration, window list and events are all looked up by it.
    const std::string label = "build-" + port;
    // Opens, settles, and gives the result as text. An error becomes "error ..." so that a failed
    // open shows its message in the comparison.
    auto open = [&](std::optional<std::string> folder) {
        auto r = open_destination(bench.app(), destination_services(*bench.services()), "build", folder, true);
        bench.settle();
        return r ? fdn::json::to_compact(*r) : "error " + r.error().message();
    };
    const std::string fresh = R"({"ok":true,"port":)" + port + R"(,"reused":false})";
    const std::string reused = R"({"ok":true,"port":)" + port + R"(,"reused":true})";
    // The trailing slash matters: the registration below holds "/projects/one", so the folder is
    // normalised before it is stored.
    EXPECT_EQ(open("/projects/one/"), fresh);
    EXPECT_EQ(bench.count("window-created " + label + " http://127.0.0.1:" + port + "/"), 1u);
    EXPECT_EQ(bench.count("window-options " + label + " title=Build size=1440x900 min=900x600 scripts=2 drops=page"), 1u);
    auto reg = workbench_registration(*bench.services()->bridge, label);
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(*reg, (WorkbenchRegistration{"build", "/projects/one", bench.port("build")}));
    {
        // Held in a block of its own, so the mutex is free again before the next open has to look
        // at the window list.
        std::lock_guard lock(bench.services()->pack_windows->mutex);
        EXPECT_EQ(bench.services()->pack_windows->windows,
                  (std::vector<std::pair<std::string, std::string>>{{label, "build"}}));
    }

    // The same folder without its slash, no folder, and a relative folder: each reuses the window,
    // and none counts as a new folder. The event count of 0 after the three shows that the page
    // was told nothing.
    EXPECT_EQ(open("/projects/one"), reused);
    EXPECT_EQ(open(std::nullopt), reused);
    EXPECT_EQ(open("relative/folder"), reused);
    EXPECT_EQ(bench.count_prefix("event "), 0u);
    // The first folder the window does not have. It gives exactly one event, and the reply is the
    // same as for the silent reuses.
    EXPECT_EQ(open("/projects/two"), reused);
    EXPECT_EQ(bench.count("event " + label + R"( lwcode:menu-action {"action":"open-workspace","dirPath":"/projects/two"})"), 1u);
    EXPECT_EQ(bench.count_prefix("event "), 1u);
    EXPECT_EQ(bench.count_prefix("window-created "), 1u);
    // At least once and not an exact number, since several of the opens above may each have
    // focused the window.
    EXPECT_GE(bench.count("focused " + label), 1u);
    // Declared after the bench, so it is released before the bench's destructor settles the
    // remaining work.
    std::lock_guard lock(bench.services()->pack_windows->mutex);
    EXPECT_EQ(bench.services()->pack_windows->windows.size(), 1u);
}

// Only the form of the address is judged; nothing listens on the port. Scheme, host, port, path
// and the single ticket parameter must all match exactly.
TEST(ShellLinks, TeamAddressesMustBeOneTimeLocalPanelTickets) {
    // The longest tail accepted after "pnl_": 124 characters pass and 125 do not, while an empty
    // tail passes. The tail takes letters and digits, but no "-" and no percent escape, even where
    // %41 would decode to a letter.
    const std::string ticket(124, 'a');
    const std::pair<std::string, bool> rows[] = {
        {"http://127.0.0.1:4100/panel?ticket=pnl_abc123", true},
        {"http://127.0.0.1:4100/panel?ticket=pnl_" + ticket, true},
        {"http://127.0.0.1:4100/panel?ticket=pnl_", true},
        {"http://127.0.0.1:4100/panel?ticket=pnl_" + ticket + "a", false},
        {"http://127.0.0.1:4100/panel?ticket=pnl_abc&x=1", false},
        {"http://127.0.0.1:4100/panel?ticket=pnl_a-b", false},
        {"http://127.0.0.1:4101/panel?ticket=pnl_abc", false},
        {"http://127.0.0.1:4100/panel?ticket=abc_abc", false},
        {"http://127.0.0.1:4100/panel?ticket=pnl", false},
        {"http://127.0.0.1:4100/panel/?ticket=pnl_abc", false},
        {"http://127.0.0.1:4100/?ticket=pnl_abc", false},
        {"https://127.0.0.1:4100/panel?ticket=pnl_abc", false},
        {"http://localhost:4100/panel?ticket=pnl_abc", false},
        {"http://u@127.0.0.1:4100/panel?ticket=pnl_abc", false},
        {"http://127.0.0.1:4100/panel?ticket=pnl_abc#f", false},
        {"http://127.0.0.1:4100/panel", false},
        {"http://127.0.0.1:4100/panel?ticket=pnl_%41bc", false},
        {"not a url", false},
    };
    // The port is an argument, so the row with 4101 is refused only because 4100 is the one
    // expected here.
    for (const auto& [url, ok] : rows) EXPECT_EQ(is_team_panel_address(url, 4100), ok) << url;
}

// The loop takes what the broker queued, one at a time and in order, and ends once after the broker
// stopped.
TEST(ActivationLoop, StartsQueuedActivationsInOrderAndEndsWithTheBroker) {
    ShellBench bench;
    fdn::test::TempDir data("lw-loop-broker");
    // Port 0 lets the system choose a free port; the requests below read the real one from the
    // broker.
    auto broker = start_session_broker({.data_dir = data.path(), .profile_id = "full", .env = platform::Environment::of({}),
                                        .port = 0});
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    auto post = [&](const std::string& body) {
        fdn::HttpRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string((*broker)->port) + "/api/shell/activate";
        req.headers = {{"Content-Type", "application/json"}};
        req.body = body;
        auto r = fdn::http_request(req);
        // A request that got no answer at all gives -1, which cannot be mistaken for an HTTP
        // status.
        return r ? r->status : -1;
    };
    // Both are accepted before any loop runs, so they are waiting in the queue when it starts, and
    // their order is the order of these two requests.
    ASSERT_EQ(post(R"({"action":"open-zuzod","path":"/projects/first.zuzod"})"), 200);
    ASSERT_EQ(post(R"({"action":"open-zuzod","path":"/projects/second.zuzod"})"), 200);
    // Set before the loop's thread starts, since the loop finds its broker through the services.
    bench.services()->session_broker = *broker;
    // The loop only starts each activation's work, on the blocking pool, and goes on: over a pool of
    // several workers the works' lines may come in any order on a busy machine. One worker runs them
    // in the order the loop started them, which is what the lines then show.
    auto one_worker = std::make_shared<fdn::http::WorkerPool>(
        "lw-test-order", fdn::http::ThreadRole::blocking, fdn::http::PoolLimits{.max_threads = 1, .keep_idle = 1});
    // A copy, so that changing the pool leaves the bench's own tasks as they are.
    ShellTasks tasks = bench.app();
    tasks.pool = one_worker;
    // The thread uses locals by reference, so it must be joined before this function returns. The
    // checks up to the join are therefore EXPECT: an ASSERT would return early and destroy a
    // running thread.
    std::thread loop([&] { run_activation_loop(tasks, bench.services()); });
    // Position in the log, or its length when the line is absent, so a missing second line does
    // not by itself fail the order check; the counts do that.
    auto index = [&](const std::string& line) {
        const auto log = bench.log();
        return std::find(log.begin(), log.end(), line) - log.begin();
    };
    const std::string first = "open .zuzod failed: flow file not found: /projects/first.zuzod";
    const std::string second = "open .zuzod failed: flow file not found: /projects/second.zuzod";
    // Waits for the second line only. If it does not come in time, the counts below report it.
    fdn::test::eventually([&] { return bench.log_count(second) != 0; }, std::chrono::seconds(60));
    EXPECT_EQ(bench.log_count(first), 1u);
    EXPECT_EQ(bench.log_count(second), 1u);
    EXPECT_LT(index(first), index(second));

    // Must come before the join: the loop ends because its channel is disconnected, and would
    // otherwise go on waiting.
    stop_session_broker(**broker);
    loop.join();
    // The bench settles only its own pool, so this one is drained here while the services its work
    // uses still exist.
    EXPECT_TRUE(one_worker->wait_drained(std::chrono::seconds(60)));
    EXPECT_EQ(bench.log_count("session broker activation loop stopped: session broker activation channel disconnected"), 1u);
}

}  // namespace
}  // namespace lwcore::test
