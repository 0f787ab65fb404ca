// The workbench bridge commands that act on the calling window, answered on the loop thread: the
// per-kind setup state and its file, focus, the window list, the web inspector, the permission
// guidance and the in-place workspace switch.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "command_bench.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// The time a write stamps, as "T": UTC with milliseconds.
std::string without_stamps(const std::string& text) {
    // The pattern takes in the quotes and needs exactly three fraction digits and the Z. A null or
    // a page's own value such as x is left as it is, and so would show up in a comparison.
    static const std::regex stamp(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
    return std::regex_replace(text, stamp, "\"T\"");
}

TEST(WorkbenchCommands, SetupStateIsWrittenPerKindInItsMemberOrder) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    bench.open_workbench("build-3200", "build", 3200);
    // The file is chosen by the kind of the workbench, not by its window label or port.
    const fs::path flow = bench.data_dir() / "desktop-setup-state-flow.json";
    const fs::path build = bench.data_dir() / "desktop-setup-state-build.json";
    struct Row {
        std::string label, args, reply, file;
    };
    // The rows run in order on one bench, and each flow row builds on the state the one before
    // left: step 3 becomes 4 in its old place, and z stays through the last two flow rows. An
    // empty reason is text and replaces R, a completed of 0 is stored as false, and an array
    // payload changes no member but the time. The build row still starts from the defaults,
    // because flow's state is kept apart.
    const Row rows[] = {
        {"flow-3100", R"({"payload":{"completed":true,"reason":"R","step":3}})",
         R"({"completed":true,"reason":"R","updatedAt":"T","step":3})",
         "{\n  \"completed\": true,\n  \"reason\": \"R\",\n  \"updatedAt\": \"T\",\n  \"step\": 3\n}\n"},
        // A reason that is not text and a page's own updatedAt change nothing; new members keep the
        // page's order, inside too.
        {"flow-3100", R"({"payload":{"step":4,"reason":7,"updatedAt":"x","z":{"b":[],"a":{}}}})",
         R"({"completed":true,"reason":"R","updatedAt":"T","step":4,"z":{"b":[],"a":{}}})",
         "{\n  \"completed\": true,\n  \"reason\": \"R\",\n  \"updatedAt\": \"T\",\n  \"step\": 4,\n  \"z\": {\n"
         "    \"b\": [],\n    \"a\": {}\n  }\n}\n"},
        {"flow-3100", R"({"payload":{"completed":0,"reason":""}})",
         R"({"completed":false,"reason":"","updatedAt":"T","step":4,"z":{"b":[],"a":{}}})", ""},
        {"flow-3100", R"({"payload":["completed"]})",
         R"({"completed":false,"reason":"","updatedAt":"T","step":4,"z":{"b":[],"a":{}}})", ""},
        {"build-3200", "{}", R"({"completed":false,"reason":"","updatedAt":"T"})",
         "{\n  \"completed\": false,\n  \"reason\": \"\",\n  \"updatedAt\": \"T\"\n}\n"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(without_stamps(bench.call(r.label, "desktop_set_setup_state", r.args)), "ok " + r.reply) << r.args;
        // Reading back must give the same document that the write answered with.
        EXPECT_EQ(without_stamps(bench.call(r.label, "desktop_get_setup_state")), "ok " + r.reply) << r.args;
        // An empty file field skips the comparison. Where it is given, it pins the layout on disk:
        // two-space indent, empty containers on one line and a final newline, while the reply is
        // compact.
        if (!r.file.empty()) {
            EXPECT_EQ(without_stamps(test::read_file(r.label.starts_with("flow") ? flow : build)), r.file) << r.args;
        }
    }

    // A refused caller reads and writes nothing.
    const std::string before = test::read_file(flow);
    // This window is registered with the matching kind and port, but its page is on the host name
    // localhost, and the bridge does not take that for the workbench's own page.
    bench.open_window("flow-3101", "http://localhost:3101/");
    register_workbench_window(*bench.services().bridge, "flow-3101", "flow", 3101);
    EXPECT_EQ(bench.call("flow-3101", "desktop_set_setup_state", R"({"payload":{"completed":true}})"),
              "error desktop bridge refused a caller that is not its own workbench page");
    // The stamps are left in on purpose here: even a rewrite that changed nothing but updatedAt
    // would be noticed.
    EXPECT_EQ(test::read_file(flow), before);
}

TEST(WorkbenchCommands, SetupStateReadsFallBackToTheDefaults) {
    test::CommandBench bench;
    bench.open_workbench("build-3200", "build", 3200);
    const fs::path file = bench.data_dir() / "desktop-setup-state-build.json";
    const std::string defaults = R"(ok {"completed":false,"reason":"","updatedAt":null})";
    struct Row {
        std::optional<std::string> content;
        std::string reply;
    };
    // Content that is not a whole JSON object gives the defaults. completed is read by truthiness,
    // so yes gives true while 0, an empty string and null give false. A reason of 5 is returned as
    // it stands, unlike in a write, where a reason that is not text is ignored. The known members
    // come first, so x moves behind them.
    const Row rows[] = {
        {std::nullopt, defaults},
        {"[1,2]", defaults},
        {"{\"completed\":true", defaults},
        {R"({"x":1,"completed":"yes","reason":"r","updatedAt":"u"})", R"(ok {"completed":true,"reason":"r","updatedAt":"u","x":1})"},
        {R"({"completed":0})", defaults},
        {R"({"completed":""})", defaults},
        {R"({"completed":null,"reason":5})", R"(ok {"completed":false,"reason":5,"updatedAt":null})"},
    };
    for (const auto& r : rows) {
        // Removing a file that is not there is no error, so the first row needs no special case,
        // and no row sees the content of the one before.
        fs::remove(file);
        if (r.content) test::write_file(file, *r.content);
        EXPECT_EQ(bench.call("build-3200", "desktop_get_setup_state"), r.reply) << r.content.value_or("no file");
    }
    // Something other than a regular file is not waited on.
    fs::remove(file);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // plain read would hang the call. The remove above is needed because mkfifo fails on an
    // existing name.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(bench.call("build-3200", "desktop_get_setup_state"), defaults);
}

TEST(WorkbenchCommands, FocusListAndInspectorActOnTheCallerOnly) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    bench.open_workbench("build-3200", "build", 3200, "/w/proj/");
    const std::string not_found = R"(ok {"ok":false,"reason":"not-found"})";
    const std::string focused = R"(ok {"ok":true,"windowId":"flow-3100","port":3100})";
    struct Row {
        std::string args, reply;
    };
    // A windowId or port of the right type must name the caller, and when both are given both must
    // match: the caller's own id with port 3101 is not found, and neither is build-3200, though it
    // is open. Values of the wrong type and a port of -1 are ignored as if left out, which leaves
    // the caller as the target.
    const Row rows[] = {
        {R"({"payload":{"windowId":"build-3200"}})", not_found},
        {R"({"payload":{"port":3200}})", not_found},
        {R"({"payload":{"windowId":"flow-3100","port":3101}})", not_found},
        {R"({"payload":{"port":3100}})", focused},
        {R"({"payload":{"port":"3200","windowId":5}})", focused},
        {R"({"payload":{"port":-1}})", focused},
        {R"({"payload":"build-3200"})", focused},
        {"{}", focused},
    };
    for (const auto& r : rows) EXPECT_EQ(bench.call("flow-3100", "desktop_focus_window", r.args), r.reply) << r.args;
    const auto lines = bench.lines();
    // Five of the rows expect success, and each of them focuses the caller once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "focused flow-3100"), 5);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "focused build-3200"), 0);

    // Two windows are open, but each caller is told only of itself. flow-3100 has the focus from
    // the rows above. An empty folder is named Empty Window, while /w/proj/ loses its slash and
    // gives proj as the name.
    EXPECT_EQ(bench.call("flow-3100", "desktop_list_windows"),
              R"(ok [{"windowId":"flow-3100","port":3100,"workDir":"","workspaceName":"Empty Window",)"
              R"("title":"Lumenweaver","isCurrent":true,"isFocused":true}])");
    EXPECT_EQ(bench.call("build-3200", "desktop_list_windows"),
              R"(ok [{"windowId":"build-3200","port":3200,"workDir":"/w/proj","workspaceName":"proj",)"
              R"("title":"Lumenweaver","isCurrent":true,"isFocused":false}])");

    // The inspector state belongs to each window: flow's toggle in between does not disturb
    // build's, whose second call closes what its first opened.
    EXPECT_EQ(bench.call("build-3200", "desktop_toggle_devtools"), R"(ok {"ok":true,"open":true})");
    EXPECT_EQ(bench.call("flow-3100", "desktop_toggle_devtools"), R"(ok {"ok":true,"open":true})");
    EXPECT_EQ(bench.call("build-3200", "desktop_toggle_devtools"), R"(ok {"ok":true,"open":false})");
}

TEST(WorkbenchCommands, PermissionStatusAndRequestAnswerOneDocument) {
    test::CommandBench bench;
    bench.open_workbench("flow-3100", "flow", 3100);
    // One expected text serves both commands: a request answers with the same document as a status
    // query.
    const std::string guidance =
        R"(ok {"ok":true,"platform":"linux","permissions":[)"
        R"({"id":"files","label":"Controlled Folder Access","required":false,"status":"manual",)"
        R"("detail":"If Windows Security blocks writes, allow Lumenweaver once in ransomware protection settings."},)"
        R"({"id":"screen","label":"Screen Capture","required":false,"status":"not-required",)"
        R"("detail":"Windows normally grants browser screenshots without a separate permanent prompt."}],)"
        R"("needsAttention":false})";
    EXPECT_EQ(bench.call("flow-3100", "desktop_permission_status"), guidance);
    EXPECT_EQ(bench.call("flow-3100", "desktop_request_permissions"), guidance);
    bench.open_window("home", "lwui://localhost/index.html");
    // The launcher page is no workbench, so the bridge turns it away with its own message.
    EXPECT_EQ(bench.dispatch("home", "lwui://localhost/index.html", "desktop_request_permissions"),
              "error desktop bridge is only available to Build and Flow windows");
}

TEST(WorkbenchCommands, AWorkspaceOpensInPlaceOnlyOnAnExistingFolder) {
    test::CommandBench bench;
    bench.open_workbench("build-3200", "build", 3200, "/before");
    const fs::path dir = bench.data_dir() / "proj";
    fs::create_directories(dir);
    test::write_file(bench.data_dir() / "file.txt", "x");
    fs::create_directory_symlink(dir, bench.data_dir() / "link");
    // The folder is put in unescaped, which holds as long as the bench's data directory needs no
    // JSON escaping.
    auto reply = [](const std::string& folder) {
        return R"(ok {"ok":true,"reused":true,"switchInPlace":true,"singleWindow":true,"dirPath":")" + folder +
               R"(","windowId":"build-3200","port":3200})";
    };
    const std::string base = bench.data_dir().string();
    struct Row {
        std::string args, reply;
    };
    // A link to a folder is accepted and reported under its own path, not that of its target.
    // Spaces and trailing slashes are trimmed before the check, so the errors name the trimmed
    // path. A file counts as not found, and a dirPath that is missing or not text is answered with
    // an empty folder.
    const Row rows[] = {
        {R"({"payload":{"dirPath":" )" + base + R"(/proj// "}})", reply(base + "/proj")},
        {R"({"payload":{"dirPath":")" + base + R"(/link"}})", reply(base + "/link")},
        {R"({"payload":{"dirPath":")" + base + R"(/file.txt"}})", "error Directory not found: " + base + "/file.txt"},
        {R"({"payload":{"dirPath":")" + base + R"(/missing/"}})", "error Directory not found: " + base + "/missing"},
        {R"({"payload":{"dirPath":"rel/proj"}})", "error workspace path must be absolute"},
        {R"({"payload":{"dirPath":7}})", reply("")},
        {"{}", reply("")},
    };
    for (const auto& r : rows) EXPECT_EQ(bench.call("build-3200", "desktop_open_workspace_window", r.args), r.reply) << r.args;
    // The page reports the switch itself: the registration keeps its folder.
    EXPECT_EQ(workbench_registration(*bench.services().bridge, "build-3200")->workspace_folder, "/before");
    // The switch happens in the calling window, so no second build window may have been created
    // for the folders accepted above.
    EXPECT_FALSE(bench.has_line("window-created build-3200-2"));
}

}  // namespace
}  // namespace lwcore
