// The path commands as pages reach them: the workbench pickers with their titles, file types and start
// folder; opening a local path through the gateway or, when it cannot be asked, through the desktop;
// the pick-then-open commands; and the folder a workbench switches to.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_bench.hpp"
#include "foundation/json.hpp"
#include "support/fake_gateway.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

const std::string kLauncherPage = "lwui://localhost/index.html";

// Encoding through the JSON library escapes whatever a path contains, so the same text serves in
// arguments and in expected replies.
std::string quoted_path(const std::string& s) { return fdn::json::to_compact(fdn::json::Value(s)); }

// The picker lines the desktop wrote during `call`.
std::vector<std::string> picker_lines_of(test::CommandBench& bench, const std::function<void()>& call) {
    // Remembering the count first keeps the lines of earlier calls out of the result.
    const std::size_t before = bench.lines().size();
    call();
    // The empty task takes a turn on the loop after the call, so that what the loop wrote for it
    // is there before the lines are copied.
    bench.on_loop([](HeadlessDesktop&) {});
    std::vector<std::string> out;
    const auto all = bench.lines();
    for (std::size_t i = before; i < all.size(); ++i)
        if (all[i].starts_with("pick-")) out.push_back(all[i]);
    return out;
}

TEST(PathCommands, WorkbenchPickersOfferTheFileTypesAPageAsksFor) {
    test::CommandBench bench;
    bench.open_workbench("build-3200", "build", 3200);
    const std::string defaults = " | Secret Files: txt,md,markdown,json,env | All Files: *";
    std::string many_filters;
    // Of the forty entries only number 32, the thirty-third, is a usable filter. Its row expects
    // the defaults, so that entry lies beyond those the command looks at.
    for (int i = 0; i < 40; ++i) many_filters += std::string(i ? "," : "") + (i == 32 ? R"({"extensions":["late"]})" : "0");
    std::string seventy, sixty_four;
    // seventy holds e0 to e69 as JSON strings, and sixty_four holds e0 to e63 as the picker line
    // prints them: the extensions after the sixty-fourth are dropped.
    for (int i = 0; i < 70; ++i) {
        seventy += std::string(i ? "," : "") + "\"e" + std::to_string(i) + "\"";
        if (i < 64) sixty_four += std::string(i ? "," : "") + "e" + std::to_string(i);
    }
    const std::string long_name(100, 'n');
    struct Row { std::string options, line; };
    // Leading dots are stripped, so .png gives png and ..x gives x, while *.gif, tar.gz, the
    // number 7, a b and the accented letter are dropped. An extension of 32 characters stays and
    // one of 33 goes; a name of 100 is cut to 80. When no filter is left the defaults return. A
    // missing filter name becomes Files and a title that is not text becomes Choose File, but an
    // empty name or title is kept, hence the two spaces after pick-file.
    const Row rows[] = {
        {"{}", "pick-file Choose File" + defaults},
        {"null", "pick-file Choose File" + defaults},
        {R"({"title":7,"filters":{"name":"x"}})", "pick-file Choose File" + defaults},
        {R"({"title":"","filters":[{"name":"Images","extensions":[".png","jpg","*.gif","tar.gz",7]}]})",
         "pick-file  | Images: png,jpg"},
        {R"({"filters":[{"name":"Spaced","extensions":["a b","\u00e9",")" + std::string(33, 'x') + R"("]}]})",
         "pick-file Choose File" + defaults},
        {R"({"title":"T","filters":[{"extensions":["..x",")" + std::string(32, 'y') + R"("]},{"name":")" + long_name +
             R"(","extensions":["*"]},{"name":"","extensions":["a-b_c*"]}]})",
         "pick-file T | Files: x," + std::string(32, 'y') + " | " + std::string(80, 'n') + ": * | : a-b_c*"},
        {R"({"filters":[)" + many_filters + "]}", "pick-file Choose File" + defaults},
        {R"({"filters":[{"name":"Many","extensions":[)" + seventy + "]}]}", "pick-file Choose File | Many: " + sixty_four},
    };
    for (const auto& r : rows) {
        std::string reply;
        const auto lines = picker_lines_of(bench, [&] { reply = bench.call("build-3200", "desktop_pick_file", R"({"options":)" + r.options + "}"); });
        EXPECT_EQ(reply, R"(ok {"canceled":true,"path":null})") << r.options;
        // The whole vector is compared, so a second picker or a pick-start line would fail the row
        // too.
        EXPECT_EQ(lines, std::vector<std::string>{r.line}) << r.options;
    }

    // The scripted answer replaces the cancel that the rows above got without one.
    bench.desktop().add_picker_answer(std::vector<std::string>{"/picked/a b.md"});
    EXPECT_EQ(bench.call("build-3200", "desktop_pick_file", "{}"), R"(ok {"canceled":false,"path":"/picked/a b.md"})");
    // A caller the bridge refuses sees no dialog.
    bench.open_window("build-3300", "http://127.0.0.1:3300/");
    // build-3300 was opened as a plain window and never registered, so its workbench-like label
    // and address do not help it. The error goes back to the page before a picker line is written.
    const auto refused = picker_lines_of(bench, [&] {
        EXPECT_EQ(bench.call("build-3300", "desktop_pick_directory", "{}"),
                  "error desktop bridge caller is not a registered workbench window");
    });
    EXPECT_TRUE(refused.empty());
}

TEST(PathCommands, TheFolderPickerStartsNearTheCallersWorkspace) {
    fdn::test::TempDir root("lw-pick-dir");
    // Each possible start exists on disk: the workspace, the Documents folder under HOME, and a
    // file that cannot serve as a start folder.
    fs::create_directories(root / "ws" / "proj");
    fs::create_directories(root / "home" / "Documents");
    std::ofstream(root / "note.txt") << "x";
    const std::string r = root.path().string();
    test::CommandBench bench({.env = {{"HOME", r + "/home"}}});
    bench.open_workbench("flow-3100", "flow", 3100, r + "/ws/proj");
    bench.open_workbench("build-3200", "build", 3200);
    struct Row { std::string label, options; std::vector<std::string> lines; };
    // An existing folder in defaultPath wins even over the caller's workspace. note.txt is a file,
    // so the first row falls back to ws/proj. build-3200 has neither a defaultPath nor a workspace
    // and starts in Documents under the HOME given to the bench.
    const Row rows[] = {
        {"flow-3100", R"({"defaultPath":")" + r + R"(/note.txt","workspaceTarget":true})",
         {"pick-start " + r + "/ws/proj", "pick-folder Open Folder"}},
        {"flow-3100", R"({"defaultPath":")" + r + R"(","title":"Where?"})", {"pick-start " + r, "pick-folder Where?"}},
        {"build-3200", "{}", {"pick-start " + r + "/home/Documents", "pick-folder Open Folder"}},
    };
    for (const auto& row : rows) {
        std::string reply;
        const auto lines = picker_lines_of(bench, [&] { reply = bench.call(row.label, "desktop_pick_directory", R"({"options":)" + row.options + "}"); });
        EXPECT_EQ(reply, R"(ok {"canceled":true,"path":null})") << row.options;
        EXPECT_EQ(lines, row.lines) << row.options;
    }
}

// Whatever the gateway answers is the answer; without one the shell opens the path itself, through the
// desktop, which never runs a file.
TEST(PathCommands, LocalPathsOpenThroughTheGatewayElseHere) {
    fdn::test::TempDir root("lw-open-path");
    fs::create_directories(root / "worker");
    // The session in this file is the one the fake gateway is built with, and ROVOZE_WORKER_HOME
    // below points the shell to the folder that holds it.
    std::ofstream(root / "worker" / "config.json") << R"({"session":"devtok"})";
    fs::create_directories(root / "a folder");
    const std::string file = (root / "a file.md").string(), tool = (root / "tool").string();
    std::ofstream(file) << "x";
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_exec, fs::perm_options::add);
    test::FakeGateway gateway("devtok");
    test::CommandBench bench({.env = {{"HOME", root.path().string()},
                                      {"ROVOZE_WORKER_HOME", (root / "worker").string()},
                                      {"ROVOZE_GATEWAY_PORT", std::to_string(gateway.port())}}});
    bench.open_window("home", kLauncherPage);
    // reveal is spliced in as raw JSON with its leading comma, so an empty string leaves the
    // member out altogether.
    auto open = [&](const std::string& path, const std::string& reveal) {
        return bench.call("home", "open_local_path", R"({"path":)" + quoted_path(path) + reveal + "}");
    };

    // A 200 is passed on word for word, even when its body says ok false. The shell does not check
    // the path first either: relative reaches the gateway here, though the local route further
    // down refuses it.
    gateway.answer("/api/local/fs/open", {200, R"({"ok":false,"opened":"by gateway"})"});
    EXPECT_EQ(open("/Users x", ""), R"(ok {"ok":false,"opened":"by gateway"})");
    EXPECT_EQ(open("relative", R"(,"reveal":true)"), R"(ok {"ok":false,"opened":"by gateway"})");
    const auto sent = gateway.requests();
    ASSERT_EQ(sent.size(), 2u);
    // A reveal the page left out is sent as false, so the gateway gets both members.
    EXPECT_EQ(sent[0].method + " " + sent[0].path + " " + sent[0].body, R"(POST /api/local/fs/open {"path":"/Users x","reveal":false})");
    EXPECT_EQ(sent[1].body, R"({"path":"relative","reveal":true})");

    // From here on the gateway answers 503, which counts as no answer and sends each call down the
    // local route.
    gateway.answer("/api/local/fs/open", {503, "busy"});
    const std::string dir = (root / "a folder").string();
    struct Row { std::string path, reveal, reply, line; };
    // An empty line means that the desktop must not be touched. A null reveal reads as false, so
    // the folder is opened, not revealed. The executable tool is refused for opening but may be
    // revealed, since revealing does not start it.
    const Row rows[] = {
        {"relative", "", "error path must be absolute", ""},
        {"", "", "error path must be absolute", ""},
        {(root / "missing").string(), "", "error path not found", ""},
        {dir, R"(,"reveal":null)", R"(ok {"ok":true,"path":)" + quoted_path(dir) + R"(,"kind":"directory","reveal":false})",
         "open-path " + dir},
        {file, R"(,"reveal":true)", R"(ok {"ok":true,"path":)" + quoted_path(file) + R"(,"kind":"file","reveal":true})",
         "reveal-path " + file},
        {tool, "", "error start failed: refusing to open an executable file: " + tool, ""},
        {tool, R"(,"reveal":true)", R"(ok {"ok":true,"path":)" + quoted_path(tool) + R"(,"kind":"file","reveal":true})",
         "reveal-path " + tool},
    };
    for (const auto& r : rows) {
        const std::size_t before = bench.lines().size();
        EXPECT_EQ(open(r.path, r.reveal), r.reply) << r.path;
        bench.on_loop([](HeadlessDesktop&) {});
        std::vector<std::string> opened;
        const auto all = bench.lines();
        // Only lines added by this row's call count, so an open left over from an earlier row
        // cannot satisfy it.
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].starts_with("open-path ") || all[i].starts_with("reveal-path ")) opened.push_back(all[i]);
        EXPECT_EQ(opened, r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line}) << r.path;
    }

    // Pick, then open: a cancelled picker asks nobody; a chosen folder goes the same way.
    gateway.clear_requests();
    // Nothing is scripted for the pickers yet, so both are cancelled. The reply then has ok false
    // and no path, and each command shows its own title.
    const auto cancelled = picker_lines_of(bench, [&] {
        EXPECT_EQ(bench.call("home", "pick_and_open_file"), R"(ok {"canceled":true,"ok":false})");
        EXPECT_EQ(bench.call("home", "pick_and_open_folder"), R"(ok {"canceled":true,"ok":false})");
    });
    EXPECT_EQ(cancelled, (std::vector<std::string>{"pick-file Open file", "pick-folder Add Rovoze Workspace"}));
    EXPECT_TRUE(gateway.requests().empty());
    // The gateway still answers 503, so the chosen folder is opened locally. The request checked
    // below shows that the gateway was asked first all the same.
    bench.desktop().add_picker_answer(std::vector<std::string>{dir});
    EXPECT_EQ(bench.call("home", "pick_and_open_folder"),
              R"(ok {"ok":true,"path":)" + quoted_path(dir) + R"(,"kind":"directory","reveal":false})");
    ASSERT_EQ(gateway.requests().size(), 1u);
    EXPECT_EQ(gateway.requests()[0].body, R"({"path":)" + quoted_path(dir) + R"(,"reveal":false})");
}

// The page switches in place; the command only checks the folder.
TEST(PathCommands, AWorkspaceWindowOpensOnAnExistingFolderOnly) {
    fdn::test::TempDir root("lw-open-ws");
    fs::create_directories(root / "proj");
    std::ofstream(root / "file.txt") << "x";
    const std::string r = root.path().string();
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    // The window id and port in the reply are the caller's own, since no other window is opened;
    // only the folder differs between rows.
    auto reply = [](const std::string& dir) {
        return R"(ok {"ok":true,"reused":true,"switchInPlace":true,"singleWindow":true,"dirPath":)" + quoted_path(dir) +
               R"(,"windowId":"flow-3100","port":3100})";
    };
    struct Row { std::string args, expect; };
    // Outer spaces go first and trailing slashes after them, so the padded /missing// is reported
    // as /missing. A dirPath that is not text, a payload that is not an object and a missing
    // payload all read as no folder, which is accepted with an empty dirPath rather than refused.
    const Row rows[] = {
        {R"({"payload":{"dirPath":")" + r + R"(/proj/"}})", reply(r + "/proj")},
        {R"({"payload":{"dirPath":")" + r + R"(/file.txt"}})", "error Directory not found: " + r + "/file.txt"},
        {R"({"payload":{"dirPath":" )" + r + R"(/missing// "}})", "error Directory not found: " + r + "/missing"},
        {R"({"payload":{"dirPath":"proj"}})", "error workspace path must be absolute"},
        {R"({"payload":{"dirPath":3}})", reply("")},
        {R"({"payload":"x"})", reply("")},
        {"{}", reply("")},
    };
    for (const auto& row : rows) EXPECT_EQ(bench.call("flow-3100", "desktop_open_workspace_window", row.args), row.expect) << row.args;
    // The first row was accepted for proj, yet the registration still has the empty folder it was
    // opened with: the command does not record the switch.
    EXPECT_EQ(workbench_registration(*bench.services().bridge, "flow-3100")->workspace_folder, "");
}

}  // namespace
}  // namespace lwcore
