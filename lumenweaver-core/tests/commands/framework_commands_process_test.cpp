// The framework commands of the running shell program, called through its headless desktop's control
// FIFO the way a page's calls arrive: one representative call per module, the menu event a page's own
// menu item sends, and a granted command of each module never answering "not found".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foundation/process.hpp"
#include "support/eventually.hpp"
#include "support/headless_shell.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore {
namespace {

class ShellWithControl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(shell_.started()) << out() << shell_.err(); }

    void send(const std::string& line) { shell_.send(line); }
    std::string out() const { return shell_.out(); }
    bool wait_for_line(const std::string& line) { return shell_.wait_for_line(line); }
    std::vector<std::string> replies() const { return shell_.replies(); }
    // Waits (a minute at most) for `count` replies: many read alike ("ok null"), so no one reply
    // tells that the last call was answered.
    void wait_for_replies(std::size_t count) const {
        fdn::test::eventually([&] { return replies().size() >= count; }, std::chrono::seconds(60));
    }

    test::ShellSandbox box_;
    test::HeadlessShell shell_{box_};
};

TEST_F(ShellWithControl, FrameworkCommandsAnswerThroughTheRunningShell) {
    const std::string data = box_.xdg_data().string();
    struct Row { std::string command, args, expect; };
    const Row rows[] = {
        {"plugin:window|start_dragging", "{}", "ok null"},
        {"plugin:window|internal_toggle_maximize", "{}", "ok null"},
        {"plugin:window|is_maximized", "{}", "ok true"},
        {"plugin:window|title", "{}", "ok \"Lumenweaver\""},
        {"plugin:window|set_title", R"({"value":"x"})", "error Command plugin:window|set_title not allowed by ACL"},
        {"plugin:webview|webview_size", "{}", R"(ok {"height":1080,"width":1920})"},
        {"plugin:app|bundle_type", "{}", "ok null"},
        {"plugin:path|resolve_directory", R"({"directory":14})", "ok \"" + data + "/Lumenweaver\""},
        {"plugin:path|join", R"({"paths":["a","b"]})", "ok \"a/b\""},
        {"plugin:image|from_bytes", R"({"bytes":[137,80,78,71,13,10,26,10,0,0,0,13,73,72,68,82,0,0,0,3,0,0,0,2]})", "ok 1"},
        {"plugin:image|size", R"({"rid":1})", R"(ok {"height":2,"width":3})"},
        {"plugin:menu|new", R"({"kind":"Menu","options":{"items":[{"id":"say-hi","text":"Say hi"}]}})",
         R"(ok {"id":"menu-item-3","rid":3})"},
        {"plugin:menu|set_as_window_menu", R"({"rid":3})", "ok null"},
        {"plugin:tray|new", R"({"options":{"id":"page-tray","tooltip":"Page"}})", R"(ok {"id":"page-tray","rid":4})"},
        {"plugin:resources|close", R"({"rid":4})", "ok null"},
        {"plugin:updater|check", "{}", "ok null"},
    };
    std::vector<std::string> expected;
    for (const auto& r : rows) {
        send("invoke home " + r.command + " " + r.args);
        expected.push_back(r.expect);
    }
    wait_for_replies(expected.size());
    EXPECT_EQ(replies(), expected) << out();
    // The item that the page's menu bar holds reaches the page as an event.
    send("menu say-hi");
    EXPECT_TRUE(wait_for_line(R"(event home lw:menu-event {"id":"say-hi"})")) << out();
    const std::string log = out();
    for (const char* effect : {"dragging home", "maximized home", "window-menu home 1",
                               "tray-put page-tray icon=shell visible=yes items=0 tooltip=Page title=",
                               "tray-removed page-tray"})
        EXPECT_NE(log.find(std::string("\n") + effect + "\n"), std::string::npos) << effect << "\n" << log;
    EXPECT_EQ(log.find("not found"), std::string::npos) << log;
}

// The shell's own commands through the assembled program: the dispatcher the entry builds over the
// bootstrapped state, with the argument rules, the caller check, the seams and the opener.
TEST_F(ShellWithControl, DesktopCommandsAnswerThroughTheRunningShell) {
    struct Row { std::string command, args, expect; };
    const Row rows[] = {
        {"install_pack", "{}", "error invalid args `id` for command `install_pack`: command install_pack missing required key id"},
        {"share_set_self_reserve", R"({"provider":"x","reservedSeats":-1})",
         "error invalid args `reservedSeats` for command `share_set_self_reserve`: invalid value: integer `-1`, expected u32"},
        {"Install_pack", "{}", "error Command Install_pack not allowed by ACL"},
        {"list_packs", "{}",
         R"(ok {"core":{"version":"1.3.114","productName":"Lumenweaver"},"target":"linux-x86_64","node":"22.11.0",)"
         R"("profile":{"profileId":"full","source":"default","defaultPacks":["base","flow"],"trayFaces":["home","sharing","quit"],)"
         R"("firstRun":"home"},"packs":[)"
         R"({"id":"base","name":"Base","port":3510,"launchable":true,"workbench":true,"installed":false,"bundled":false,)"
         R"("installedVersion":null,"installProblem":null,"pendingVersion":null,"running":false,"defaultForProfile":true,"bytes":0},)"
         R"({"id":"flow","name":"Flow","port":3200,"launchable":false,"workbench":false,"installed":false,"bundled":false,)"
         R"("installedVersion":null,"installProblem":null,"pendingVersion":null,"running":false,"defaultForProfile":true,"bytes":12},)"
         R"({"id":"team","name":"Team","port":0,"launchable":false,"workbench":true,"installed":false,"bundled":false,)"
         R"("installedVersion":null,"installProblem":null,"pendingVersion":null,"running":false,"defaultForProfile":false,"bytes":0}]})"},
        {"service_status", "{}",
         R"(ok {"services":[{"id":"base","name":"Base","port":3510,"running":false,"healthy":false,)"
         R"("portHeldByOther":false,"external":false,"stoppable":false,"observedVersion":null,"presence":"idle"}],)"
         R"("logDir":")" + (box_.data_dir() / "logs").string() + "\"}"},
        // Signed out: the sign-in page of the built-in identity origin, through the opener.
        {"open_rovoze_login", "{}", R"(ok {"ok":true,"urlKind":"core_auth_login"})"},
        {"desktop_list_windows", "{}", "error desktop bridge is only available to Build and Flow windows"},
        {"desktop_open_app_window", R"({"payload":{"appId":"x"}})", "error desktop bridge is only available to Build and Flow windows"},
    };
    std::vector<std::string> expected;
    for (const auto& r : rows) {
        send("invoke home " + r.command + " " + r.args);
        expected.push_back(r.expect);
    }
    // Tasks answer later than the calls answered on the loop: compare the answers as a set.
    wait_for_replies(expected.size());
    auto got = replies();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << out();
    // A page's request for a new window opens a web address in the browser and no window.
    send("new-window home https://example.org/docs");
    send("new-window home file:///etc/passwd");
    send("windows");
    EXPECT_TRUE(wait_for_line("open-url https://example.org/docs")) << out();
    EXPECT_TRUE(wait_for_line("windows home")) << out();
    EXPECT_EQ(out().find("open-url file:"), std::string::npos) << out();
}

}  // namespace
}  // namespace lwcore
