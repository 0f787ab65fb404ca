// Workflow files and the menu's Open Folder in-process: what a workflow file must be, the workspace
// folder made for it, the Build window told of it or opened and sent to it, and where Open Folder
// sends the chosen folder; the tray menu's opens, which report nothing.
#include <gtest/gtest.h>

#include "foundation/http_server.hpp"
#include "main/shell_bench.hpp"
#include "main/shell_menus.hpp"
#include "windows/flow_file.hpp"

namespace lwcore::test {
namespace {

TEST(FlowFile, WhatIsNoWorkflowFileIsShownAndLogged) {
    ShellBench bench;
    fdn::test::TempDir root("lw-flow-bad");
    fs::create_directories(root / "x.zuzod");
    write_file(root / "notes.txt", "x");
    const std::string r = root.path().string();
    const std::string not_flow = "only an absolute .zuzod file can be opened";
    const std::pair<std::string, std::string> rows[] = {
        {"relative.zuzod", not_flow},
        {r + "/notes.txt", not_flow},
        {"-" + r + ".zuzod", not_flow},
        {r + "/missing .zuzod", "flow file not found: " + r + "/missing .zuzod"},
        {r + "/x.zuzod", "a .zuzod must be a file"},
        {"/" + std::string(4096, 'a') + ".zuzod", "flow path is invalid"},
        {r + std::string("/a\0b.zuzod", 10), "flow path is invalid"},
    };
    for (const auto& [path, error] : rows) {
        const std::size_t logged = bench.log_count("open .zuzod failed: " + error);
        const std::size_t shown = bench.count("dialog Open Flow failed: " + error);
        spawn_open_flow_file(bench.app(), destination_services(*bench.services()), path);
        bench.settle();
        EXPECT_EQ(bench.log_count("open .zuzod failed: " + error), logged + 1) << path;
        EXPECT_EQ(bench.count("dialog Open Flow failed: " + error), shown + 1) << path;
    }
    EXPECT_EQ(bench.count_prefix("window-created "), 0u);
    EXPECT_FALSE(fs::exists(fs::path(bench.services()->env.raw("HOME").value()) / "Documents"));
}

// Without a Build window, Build opens on the flow's folder and its page is sent to the file; with one,
// the window is told, by the file's canonical path.
TEST(FlowFile, OpensInTheBuildWindowOnItsOwnFolder) {
    ShellBench bench;
    const fs::path home = bench.services()->env.raw("HOME").value();
    fdn::test::TempDir root("lw-flow");
    write_file(root / "in" / "My Flow (2nd).ZUZOD", "{}");
    fs::create_symlink(root / "in", root / "link");
    const std::string file = (fs::canonical(root.path()) / "in" / "My Flow (2nd).ZUZOD").string();
    const fs::path folder = home / "Documents" / "LWAgentApps" / "_zuzod" / "My_Flow_2nd";
    const std::string port = std::to_string(bench.port("build"));
    const std::string label = "build-" + port;

    spawn_open_flow_file(bench.app(), destination_services(*bench.services()), file);
    bench.settle();
    EXPECT_TRUE(fs::is_directory(folder / ".lw-code" / "workflows"));
    EXPECT_EQ(bench.count("window-created " + label + " http://127.0.0.1:" + port + "/"), 1u) << bench.log().back();
    EXPECT_EQ(bench.count("navigated " + label + " http://127.0.0.1:" + port + "/?zuzod=" + fdn::http::form_encode(file)), 1u);
    EXPECT_NE(fdn::http::form_encode(file).find("%2Fin%2FMy+Flow+%282nd%29.ZUZOD"), std::string::npos);
    const auto registered = workbench_registration(*bench.services()->bridge, label);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->workspace_folder, folder.string());

    spawn_open_flow_file(bench.app(), destination_services(*bench.services()), (root / "link" / "My Flow (2nd).ZUZOD").string());
    bench.settle();
    const std::string told = "event " + label + R"( lwcode:menu-action {"action":"open-zuzod","zuzodPath":)" +
                             fdn::json::to_compact(fdn::json::Value(file)) + R"(,"dirPath":)" +
                             fdn::json::to_compact(fdn::json::Value(folder.string())) + "}";
    EXPECT_EQ(bench.count(told), 1u);
    EXPECT_EQ(bench.count_prefix("window-created "), 1u);
    EXPECT_EQ(bench.count_prefix("navigated "), 1u);
    EXPECT_EQ(bench.count_prefix("dialog "), 0u);
}

// The folder goes to the workbench window that had the focus last, else Build opens on it; a
// cancelled picker changes nothing.
TEST(OpenFolder, TheChosenFolderGoesToThePreferredWorkbench) {
    ShellBench bench;
    fdn::test::TempDir root("lw-open-folder");
    const std::string chosen = (root / "chosen").string(), next = (root / "next").string();
    fs::create_directories(chosen);
    fs::create_directories(next);
    auto open_folder = [&](std::optional<std::vector<std::string>> pick) {
        bench.desktop().add_picker_answer(std::move(pick));
        handle_menu_event(bench.app(), bench.services(), "wb-open-folder");
        bench.settle();
    };
    const std::string port = std::to_string(bench.port("build"));
    const std::string build = "build-" + port;

    open_folder(std::nullopt);
    EXPECT_EQ(bench.count_prefix("window-created "), 0u);
    open_folder(std::vector<std::string>{chosen});
    EXPECT_EQ(bench.count("window-created " + build + " http://127.0.0.1:" + port + "/"), 1u);
    EXPECT_EQ(workbench_registration(*bench.services()->bridge, build)->workspace_folder, chosen);

    // A Flow window focused after it is the one told; the picker starts in its folder.
    fs::create_directories(root / "flowdir");
    bench.on_loop([&](HeadlessDesktop& d) {
        (void)d.create_window({.label = "flow-4100", .url = "http://127.0.0.1:4100/"});
        register_workbench_window(*bench.services()->bridge, "flow-4100", "flow", 4100, (root / "flowdir").string());
        mark_workbench_focused(*bench.services()->bridge, "flow-4100");
    });
    open_folder(std::vector<std::string>{next});
    EXPECT_EQ(bench.count("event flow-4100 lwcode:menu-action " + std::string(R"({"action":"open-workspace","dirPath":)") +
                          fdn::json::to_compact(fdn::json::Value(next)) + "}"),
              1u);
    EXPECT_EQ(bench.count("pick-start " + (root / "flowdir").string()), 1u);
    EXPECT_EQ(bench.count_prefix("event " + build), 0u);
    EXPECT_EQ(bench.count_prefix("window-created "), 2u);
    EXPECT_EQ(bench.count_prefix("dialog "), 0u);
}

// The tray menu's opens drop their failures; the same failure from a tray link is shown.
TEST(TrayMenu, OpensReportNothing) {
    ShellBench bench;
    for (const char* id : {"tray-open-file", "tray-open-folder"}) {
        bench.desktop().add_picker_answer(std::vector<std::string>{"/no/such/path"});
        handle_tray_menu_event(bench.app(), bench.services(), id);
    }
    bench.settle();
    EXPECT_EQ(bench.count("pick-file Open file"), 1u);
    EXPECT_EQ(bench.count("pick-folder Add Rovoze Workspace"), 1u);
    EXPECT_EQ(bench.count_prefix("dialog"), 0u);
    for (const auto& line : bench.log()) EXPECT_EQ(line.find("path not found"), std::string::npos) << line;
}

}  // namespace
}  // namespace lwcore::test
