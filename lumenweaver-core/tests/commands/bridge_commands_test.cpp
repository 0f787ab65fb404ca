// The desktop bridge's caller check through a desktop_ command, and the three commands the dispatcher
// answers itself: the workspace switch, the open-workspace question and the permission settings page.
#include <gtest/gtest.h>

#include "foundation/process.hpp"

#include "command_bench.hpp"
#include "windows/workspace_path.hpp"

namespace lwcore {
namespace {

TEST(BridgeCommands, OnlyARegisteredWorkbenchShowingItsOwnBackendPasses) {
    test::CommandBench bench;
    // The registrations are set up so that each refusal has one cause. flow-3400 is registered
    // with port 3401 and build-3500 with the other kind, so both fail on the comparison with their
    // label. flow-0 is registered consistently and still fails, because its label has no usable
    // port.
    auto& bridge = *bench.services().bridge;
    register_workbench_window(bridge, "flow-3100", "flow", 3100, "/w/proj");
    register_workbench_window(bridge, "build-+3200", "build", 3200);
    register_workbench_window(bridge, "flow-3400", "flow", 3401);
    register_workbench_window(bridge, "build-3500", "flow", 3500);
    register_workbench_window(bridge, "flow-0", "flow", 0);
    const std::string kinds = "error desktop bridge is only available to Build and Flow windows";
    const std::string page = "error desktop bridge refused a caller that is not its own workbench page";
    // Without a folder argument the command answers false, so this reply shows that the caller got
    // past the check and reached the command.
    const std::string admitted = R"(ok {"open":false})";
    struct Row { std::string label, url, expect; };
    const Row rows[] = {
        {"flow-3100", "http://127.0.0.1:3100/editor/index.html?x=1#y", admitted},
        {"build-+3200", "http://127.0.0.1:3200/", admitted},
        {"flow-0", "http://127.0.0.1:0/", kinds},
        {"flow-65536", "http://127.0.0.1:3100/", kinds},
        {"Flow-3100", "http://127.0.0.1:3100/", kinds},
        {"flow", "http://127.0.0.1:3100/", kinds},
        {"flow-", "http://127.0.0.1:3100/", kinds},
        {"flow--3100", "http://127.0.0.1:3100/", kinds},
        {"flow-31a0", "http://127.0.0.1:3100/", kinds},
        {"flow-3100 ", "http://127.0.0.1:3100/", kinds},
        {"team-3000", "http://127.0.0.1:3000/", kinds},
        {"flowapp-3100-1", "http://127.0.0.1:3100/", kinds},
        {"flow-3100", "", "error cannot read caller url: the window has no page yet"},
        {"flow-3100", "http://localhost:3100/", page},
        {"flow-3100", "https://127.0.0.1:3100/", page},
        {"flow-3100", "http://127.0.0.1:3101/", page},
        {"flow-3100", "http://[::1]:3100/", page},
        {"flow-3100", "lwui://localhost/index.html", page},
        {"flow-3300", "http://127.0.0.1:3300/", "error desktop bridge caller is not a registered workbench window"},
        {"flow-3400", "http://127.0.0.1:3400/", "error desktop bridge caller does not match its registration"},
        {"build-3500", "http://127.0.0.1:3500/", "error desktop bridge caller does not match its registration"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(bench.dispatch(r.label, r.url, "desktop_is_workspace_open"), r.expect) << r.label << " " << r.url;

    // The same refusals reach a page through the desktop, with the window's own label and URL.
    bench.open_window("flow-3300", "http://127.0.0.1:3300/");
    // This window will be registered with the right kind and port, so only the host name localhost
    // can cause its refusal.
    bench.open_window("flow-3101", "http://localhost:3101/");
    register_workbench_window(bridge, "flow-3101", "flow", 3101);
    EXPECT_EQ(bench.call("flow-3300", "desktop_list_windows"), "error desktop bridge caller is not a registered workbench window");
    EXPECT_EQ(bench.call("flow-3101", "desktop_get_setup_state"), page);
    // A window that leaves the registry is refused again.
    unregister_workbench_window(bridge, "flow-3100");
    // The same label and backend were admitted in the table above, so only the removed
    // registration changes the answer.
    EXPECT_EQ(bench.dispatch("flow-3100", "http://127.0.0.1:3100/", "desktop_is_workspace_open"),
              "error desktop bridge caller is not a registered workbench window");
}

// The registered folder, the backend's supervisor entry (only on the caller's port) and the window
// title follow the page's switch; a refused path changes none of them.
TEST(BridgeCommands, WorkspaceSwitchUpdatesRegistrySupervisorAndTitle) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    bench.open_workbench("build-3200", "build", 3200, "/b");
    SupervisorState& supervisor = *bench.services().supervisor;
    // Entries hold a started process; a sleeper stands in for each backend (ended with the state).
    auto sleeper = [] {
        fdn::ProcessSpec spec;
        spec.program = "sleep";
        spec.args = {"600"};
        // Ties the sleeper to the test process, so that an aborted run does not leave it behind
        // for its 600 seconds.
        spec.kill_with_parent = true;
        return std::move(*fdn::start_process(spec));
    };
    // Entries are keyed by kind, not by window label. The flow entry sits on its window's port
    // 3100 and follows the switch; the build entry is on 3201 while its window uses 3200, so
    // "/kept" must survive.
    supervisor.table.services.emplace("flow", SupervisedService{sleeper(), std::nullopt, 3100});
    supervisor.table.services.emplace("build", SupervisedService{sleeper(), std::optional<std::string>("/kept"), 3201});
    auto folder = [&](const std::string& label) { return workbench_registration(*bench.services().bridge, label)->workspace_folder; };
    // The title is read on the desktop's loop and copied out through a local. A label without a
    // window yields "?", which no row expects.
    auto title = [&](const std::string& label) {
        std::string t;
        bench.on_loop([&](HeadlessDesktop& d) { t = d.window_title(label).value_or("?"); });
        return t;
    };
    // The table is shared state, so the lock is held for the whole lookup and the folder is
    // returned as a copy. "none" means an entry without a folder; a missing entry throws instead.
    auto dir = [&](const std::string& pack) {
        std::lock_guard lock(supervisor.table_mutex);
        return supervisor.table.services.at(pack).dir.value_or("none");
    };
    const std::string ok = R"(ok {"ok":true})";
    struct Row {
        std::string label, args, expect, folder, dir, title;
    };
    // Rows build on each other: a refused path must leave the values of the row before it, here
    // "/" from the root row. Outer spaces and trailing slashes are dropped, so " /w/proj/ "
    // becomes "/w/proj" and "/w//" becomes "/w", but the root keeps its slash. The title takes the
    // last path part. A call without a path clears the folder, and the title falls back to the
    // kind alone.
    const Row rows[] = {
        {"flow-3100", R"({"dirPath":" /w/proj/ "})", ok, "/w/proj", "/w/proj", "proj \u2014 Flow"},
        {"flow-3100", R"({"dirPath":"/w//"})", ok, "/w", "/w", "w \u2014 Flow"},
        {"flow-3100", R"({"dirPath":"/"})", ok, "/", "/", "/ \u2014 Flow"},
        {"flow-3100", R"({"dirPath":"w/proj"})", "error workspace path must be absolute", "/", "/", "/ \u2014 Flow"},
        {"flow-3100", R"({"dirPath":"/a\u0000b"})", "error workspace path is invalid", "/", "/", "/ \u2014 Flow"},
        {"flow-3100", "{}", ok, "", "none", "Flow"},
        // The build backend's entry is on another port: it keeps its folder.
        {"build-3200", R"({"dirPath":"/b/next"})", ok, "/b/next", "/kept", "next \u2014 Build"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(bench.call(r.label, "desktop_notify_workspace_switch", r.args), r.expect) << r.args;
        // The part of the label before the dash is the table key: "flow-3100" gives "flow".
        const std::string pack = r.label.substr(0, r.label.find('-'));
        EXPECT_EQ(folder(r.label), r.folder) << r.args;
        EXPECT_EQ(dir(pack), r.dir) << r.args;
        EXPECT_EQ(title(r.label), r.title) << r.args;
    }
    // The slash makes this 4097 bytes long. The path is absolute, so its length is what gets it
    // refused, and the folder stays empty as the "{}" row left it.
    const std::string long_path = "/" + std::string(4096, 'a');
    EXPECT_EQ(bench.call("flow-3100", "desktop_notify_workspace_switch", R"({"dirPath":")" + long_path + "\"}"),
              "error workspace path is invalid");
    EXPECT_EQ(folder("flow-3100"), "");
}

TEST(BridgeCommands, NoFolderIsReportedOpenElsewhere) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    const std::string closed = R"(ok {"open":false})";
    struct Row { std::string args, expect; };
    // An existing folder, a missing one, an absent argument and null all answer false, so none of
    // them counts as an error. A relative path is still refused, with the same message as in the
    // workspace switch.
    const Row rows[] = {
        {R"({"dirPath":")" + bench.data_dir().string() + "\"}", closed},
        {R"({"dirPath":"/no/such/folder"})", closed},
        {"{}", closed},
        {R"({"dirPath":null})", closed},
        {R"({"dirPath":"relative"})", "error workspace path must be absolute"},
    };
    for (const auto& r : rows) EXPECT_EQ(bench.call("flow-3100", "desktop_is_workspace_open", r.args), r.expect) << r.args;
}

// The settings pages have no handler on this platform: the opener's failure is the answer then.
TEST(BridgeCommands, PermissionSettingsOpenTheKindsPage) {
    test::CommandBench bench;
    bench.open_workbench("build-3200", "build", 3200);
    struct Row { std::string args, url; };
    // The kind is matched exactly, including case: "files" has its own page, "Files" does not.
    // Anything unknown, empty, of the wrong type or absent falls back to the general privacy page
    // instead of failing.
    const Row rows[] = {
        {R"({"payload":{"kind":"screen"}})", "ms-settings:privacy-graphicscaptureprogrammatic"},
        {R"({"payload":{"kind":"files"}})", "ms-settings:privacy-broadfilesystemaccess"},
        {R"({"payload":{"kind":"Files"}})", "ms-settings:privacy"},
        {R"({"payload":{"kind":""}})", "ms-settings:privacy"},
        {R"({"payload":{"kind":7}})", "ms-settings:privacy"},
        {R"({"payload":null})", "ms-settings:privacy"},
        {R"({"payload":"screen"})", "ms-settings:privacy"},
        {"{}", "ms-settings:privacy"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(bench.call("build-3200", "desktop_open_permission_settings", r.args),
                  R"(ok {"ok":true,"url":")" + r.url + "\"}")
            << r.args;
        // The reply only names the address; the recorded line shows that it was handed to the
        // opener, and the wait allows for that line arriving after the reply.
        EXPECT_TRUE(bench.wait_for_line("open-url " + r.url)) << r.args;
    }
    // Set only after the table, whose rows need a working opener. The opener's own text must come
    // through at the end of the error, and the call no longer answers ok.
    bench.desktop().set_opener_failure("no application is registered for ms-settings");
    EXPECT_EQ(bench.call("build-3200", "desktop_open_permission_settings", R"({"payload":{"kind":"screen"}})"),
              "error cannot open Rovoze website: no application is registered for ms-settings");
}

}  // namespace
}  // namespace lwcore
