// The menu handlers over a headless desktop whose loop runs on a thread of its own: the workbench
// items against the workbench registry, the resource hub, ids that only look like the shell's, and
// Sharing opens that arrive while one is still running.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "main/shell_menus.hpp"
#include "support/env_guard.hpp"
#include "support/live_desktop.hpp"
#include "support/shell_sandbox.hpp"
#include "support/shell_services.hpp"
#include "support/temp_dir.hpp"
#include "windows/bridge_state.hpp"

namespace lwcore {
namespace {

class ShellMenus : public ::testing::Test {
protected:
    // The loop's first line comes before any effect is counted.
    void SetUp() override { ASSERT_TRUE(live.wait_for_line("ready")); }

    // What the desktop and the shell log gained while `id` was handled on the loop thread and the
    // work it started ran.
    struct Effect {
        std::vector<std::string> lines;
        std::vector<std::string> log;
    };
    Effect choose(const std::string& id) {
        const std::size_t lines_before = live.lines().size(), log_before = live.log().size();
        live.on_loop([&](HeadlessDesktop&) { handle_menu_event(live.app(), services, id); });
        EXPECT_TRUE(live.settle());
        // Lines that workers posted to the loop are written by now.
        live.on_loop([](HeadlessDesktop&) {});
        auto lines = live.lines();
        auto log = live.log();
        return {{lines.begin() + static_cast<std::ptrdiff_t>(lines_before), lines.end()},
                {log.begin() + static_cast<std::ptrdiff_t>(log_before), log.end()}};
    }

    fdn::test::TempDir dir{"lw-menus"};
    std::shared_ptr<const ShellServices> services = test::test_shell_services(dir / "data");
    test::LiveDesktop live;
};

using Lines = std::vector<std::string>;

TEST_F(ShellMenus, WorkbenchItemsReachTheLastActiveWorkbenchWindowOnly) {
    live.on_loop([](HeadlessDesktop& d) {
        for (const char* label : {"home", "build-4100", "flow-4200"}) ASSERT_TRUE(d.create_window({label, "about:blank"}));
    });
    const std::string hub = "open-url https://code.lumenweaver.app/resource-hub-developer.html?apiBase=https%3A%2F%2Fcode.lumenweaver.app";
    struct Row {
        std::string id;
        Lines lines;
        Lines log;
    };
    const Row unregistered[] = {
        {"wb-flows", {}, {"menu wb-flows: no Build/Flow window is open"}},
        {"wb-component-factory", {}, {"menu wb-component-factory: no Build/Flow window is open"}},
        {"wb-devtools", {}, {}},
        {"wb-resource-hub", {hub}, {}},
    };
    for (const auto& r : unregistered) {
        const Effect got = choose(r.id);
        EXPECT_EQ(got.lines, r.lines) << r.id;
        EXPECT_EQ(got.log, r.log) << r.id;
    }

    register_workbench_window(*services->bridge, "flow-4200", "flow", 4200);
    register_workbench_window(*services->bridge, "build-4100", "build", 4100);
    mark_workbench_focused(*services->bridge, "flow-4200");
    mark_workbench_focused(*services->bridge, "build-4100");
    const std::string event = "event build-4100 lwcode:menu-action ";
    const Row registered[] = {
        {"wb-flows", {"shown build-4100", "focused build-4100", event + R"({"action":"switch-mode","mode":"flows"})"}, {}},
        {"wb-skills", {"shown build-4100", "focused build-4100", event + R"({"action":"switch-mode","mode":"skills"})"}, {}},
        {"wb-tools", {"shown build-4100", "focused build-4100", event + R"({"action":"switch-mode","mode":"tools"})"}, {}},
        {"wb-component-factory", {"shown build-4100", "focused build-4100", event + R"({"action":"component-factory"})"}, {}},
        {"wb-devtools", {"devtools build-4100"}, {}},
        // Ids are whole texts, byte for byte.
        {"wb-toolsx", {}, {}},
        {"open-home1", {}, {}},
        {"WB-FLOWS", {}, {}},
        {"tray-sharing", {}, {}},
    };
    for (const auto& r : registered) {
        const Effect got = choose(r.id);
        EXPECT_EQ(got.lines, r.lines) << r.id;
        EXPECT_EQ(got.log, r.log) << r.id;
    }
}

TEST_F(ShellMenus, SharingOpensWhileOneRunsAreDropped) {
    const std::string coalesced = "Rovoze Sharing open already in progress; coalescing repeated activation";
    const std::string created = "window-created sharing-setup lwui://localhost/sharing.html";
    // The open runs on a worker and needs the loop to make its window; while the loop is busy with
    // these choices it cannot finish, however fast the machine.
    live.on_loop([&](HeadlessDesktop&) {
        for (int i = 0; i < 3; ++i) handle_menu_event(live.app(), services, "open-sharing");
    });
    ASSERT_TRUE(live.settle());
    live.on_loop([](HeadlessDesktop&) {});
    EXPECT_EQ(live.log_count(coalesced), 2u);
    EXPECT_EQ(live.count(created), 1u);
    const auto shown = live.count("shown sharing-setup");

    // Once that open has ended, the next request opens again: the window is brought forward.
    live.on_loop([&](HeadlessDesktop&) { handle_tray_menu_event(live.app(), services, "tray-sharing"); });
    ASSERT_TRUE(live.settle());
    live.on_loop([](HeadlessDesktop&) {});
    EXPECT_EQ(live.count("shown sharing-setup"), shown + 1);
    EXPECT_EQ(live.count(created), 1u);
    EXPECT_EQ(live.log_count(coalesced), 2u);
}

TEST_F(ShellMenus, TheLogFolderIsMadeThenOpened) {
    // The system's opener, first on the PATH: it notes its arguments and whether the folder was there.
    const auto bin = dir / "bin", noted = dir / "opened";
    test::write_file(bin / "xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$@\"; [ -d \"$1\" ] && echo folder; } > " +
                                           (dir / "opened.part").string() + " && mv " + (dir / "opened.part").string() +
                                           " " + noted.string() + "\n");
    ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);
    test::EnvGuard env;
    env.set("PATH", bin.string() + ":/usr/bin:/bin");
    const auto logs = dir / "data" / "logs";
    ASSERT_FALSE(std::filesystem::exists(logs));

    const Effect got = choose("open-logs");
    EXPECT_EQ(got.lines, Lines{});
    EXPECT_EQ(got.log, Lines{});
    // The opener runs on its own; a loaded machine may start it late.
    ASSERT_TRUE(live.wait_until([&] { return std::filesystem::exists(noted); }));
    EXPECT_EQ(test::read_file(noted), logs.string() + "\nfolder\n");
}

}  // namespace
}  // namespace lwcore
