// The workbench registry's rules, the workspace path and title tables, and the filling of the bridge
// script.
#include "windows/bridge_state.hpp"

#include <gtest/gtest.h>

#include "platform/desktop_headless.hpp"
#include "windows/bridge_scripts.hpp"
#include "windows/workspace_path.hpp"

namespace lwcore {
namespace {

// The first registration fixes a window's kind. Later ones for the same label refresh the port,
// and change the folder only if they bring a usable one.
TEST(WorkbenchRegistry, KindIsKeptPortRefreshedFolderKeptWhenNoneGiven) {
    BridgeState s;
    auto reg = [&](const char* label) { return workbench_registration(s, label); };
    register_workbench_window(s, "team-3000", "team", 3000);
    // "team" is not a kind the registry takes, so the call leaves no entry.
    EXPECT_FALSE(reg("team-3000"));
    // Blanks around the folder and its trailing slash are dropped before it is stored.
    register_workbench_window(s, "flow-3100", "flow", 3100, "  /w/proj/  ");
    EXPECT_EQ(*reg("flow-3100"), (WorkbenchRegistration{"flow", "/w/proj", 3100}));
    struct Row { const char* kind; std::uint16_t port; std::optional<std::string_view> folder; WorkbenchRegistration expect; };
    // The rows act on one window in turn, so each expects what the rows before it left. An empty
    // or relative folder keeps "/w/proj", and "build" moves only the port. "Flow" is no known
    // kind, so its whole call is ignored: the port stays 3105, not 3106.
    const Row rows[] = {
        {"flow", 3101, std::nullopt, {"flow", "/w/proj", 3101}},
        {"flow", 3102, "", {"flow", "/w/proj", 3102}},
        {"flow", 3103, "relative/dir", {"flow", "/w/proj", 3103}},
        {"build", 3104, std::nullopt, {"flow", "/w/proj", 3104}},
        {"flow", 3105, "/w/other//", {"flow", "/w/other", 3105}},
        {"Flow", 3106, "/ignored", {"flow", "/w/other", 3105}},
    };
    for (const auto& r : rows) {
        register_workbench_window(s, "flow-3100", r.kind, r.port, r.folder);
        EXPECT_EQ(*reg("flow-3100"), r.expect) << r.kind << " " << r.port;
    }
}

// Follows one state through focus and removal: a focused label is preferred only if registered,
// and is returned only while its window exists.
TEST(WorkbenchRegistry, ThePreferredWindowIsOpenOrSkipped) {
    HeadlessDesktop d(std::make_shared<const DesktopContent>(), {});
    BridgeState s;
    EXPECT_EQ(find_workbench_window(d, s), std::nullopt);
    ASSERT_TRUE(d.create_window({"flow-3100", "http://127.0.0.1:3100/"}).has_value());
    ASSERT_TRUE(d.create_window({"build-3200", "http://127.0.0.1:3200/"}).has_value());
    register_workbench_window(s, "flow-3100", "flow", 3100);
    register_workbench_window(s, "build-3200", "build", 3200);
    register_workbench_window(s, "build-3300", "build", 3300);  // its window is gone
    // This label was never registered, so focusing it sets no preference.
    mark_workbench_focused(s, "sharing");
    EXPECT_EQ(s.preferred_label, std::nullopt);
    mark_workbench_focused(s, "build-3200");
    EXPECT_EQ(find_workbench_window(d, s), "build-3200");
    mark_workbench_focused(s, "build-3300");
    // The preferred entry has no window and is passed over. Two others would do, and the test
    // leaves open which is taken.
    EXPECT_NE(find_workbench_window(d, s), "build-3300");
    // Removing the preferred entry clears the preference too, so no stale label is kept.
    unregister_workbench_window(s, "build-3300");
    EXPECT_EQ(s.preferred_label, std::nullopt);
    unregister_workbench_window(s, "flow-3100");
    EXPECT_EQ(find_workbench_window(d, s), "build-3200");
    unregister_workbench_window(s, "build-3200");
    unregister_workbench_window(s, "never-registered");
    EXPECT_EQ(find_workbench_window(d, s), std::nullopt);
    // The numbers start at 1 for each state; the windows registered above did not use any up.
    EXPECT_EQ(next_app_window_number(s), 1u);
    EXPECT_EQ(next_app_window_number(s), 2u);
}

TEST(WorkbenchRegistry, FocusingBringsAMinimisedHiddenWindowBack) {
    HeadlessDesktop d(std::make_shared<const DesktopContent>(), {});
    ASSERT_TRUE(d.create_window({"build-3200", "http://127.0.0.1:3200/"}).has_value());
    // Created second, so the other window has to gain the focus through the call and not by being
    // the newest.
    ASSERT_TRUE(d.create_window({"flow-3100", "http://127.0.0.1:3100/"}).has_value());
    d.window_command("build-3200", WindowCommand::Minimize);
    d.hide_window("build-3200");
    focus_window(d, d, "build-3200");
    const auto s = d.window_state("build-3200");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->minimized);
    EXPECT_TRUE(s->visible);
    EXPECT_TRUE(s->focused);
    // A label without a window must be passed over quietly.
    focus_window(d, d, "gone");
}

// Expected errors are written as "error " plus their text, so one column serves both outcomes.
TEST(WorkspacePath, IsNormalisedTheHostWay) {
    struct Row { std::string in, out; };
    // Blanks are trimmed by Unicode rules, U+3000 included, and trailing slashes go except for the
    // root. Dot parts stay unresolved. Only a leading "/" makes a path absolute, so "C:\" fails
    // while "/C:\" passes unchanged. The limit is 4096 bytes: the slash with 4095 letters passes,
    // one letter more does not.
    const Row rows[] = {
        {"", ""},
        {" \t\u3000 ", ""},
        {" /w/proj/ ", "/w/proj"},
        {"/w//", "/w"},
        {"/", "/"},
        {"///", "/"},
        {"/w/./../x/", "/w/./../x"},
        {"/C:\\", "/C:\\"},
        {"w/proj", "error workspace path must be absolute"},
        {"C:\\", "error workspace path must be absolute"},
        {"work\\proj", "error workspace path must be absolute"},
        {"~/proj", "error workspace path must be absolute"},
        {std::string("/a\0b", 4), "error workspace path is invalid"},
        {"/" + std::string(4095, 'a'), "/" + std::string(4095, 'a')},
        {"/" + std::string(4096, 'a'), "error workspace path is invalid"},
    };
    for (const auto& r : rows) {
        auto got = normalize_workspace_path(r.in);
        // The length is printed instead of the path, as one row holds a NUL and others run to
        // thousands of letters.
        EXPECT_EQ(got ? *got : "error " + got.error().text, r.out) << r.in.size();
    }
}

TEST(WorkspacePath, WindowTitles) {
    struct Row { std::string folder, title; };
    // The title is the last part of the path. The root stands for itself, and a byte that is not
    // valid UTF-8 becomes U+FFFD while the valid "é" after it is kept.
    const Row rows[] = {
        {"/w/proj", "proj"}, {"/", "/"}, {"", "Empty Window"}, {"/w/r\xffsum\xc3\xa9", "r\ufffdsum\u00e9"},
    };
    for (const auto& r : rows) EXPECT_EQ(window_title_for_path(r.folder), r.title) << r.folder;
}

TEST(BridgeScript, IsFilledWithThisPlatformAndTheCoreVersion) {
    // The quotes in the version check that it is escaped: pasted in raw, they would end the
    // script's string early.
    const std::string script = bridge_init_script("1.3.114-\"rc\"");
    for (const char* placeholder : {"__PLATFORM__", "__ARCH__", "__CORE_VERSION__"})
        EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
    EXPECT_NE(script.find("platform: 'linux'"), std::string::npos);
    EXPECT_NE(script.find("const core = \"1.3.114-\\\"rc\\\"\";"), std::string::npos);
    EXPECT_NE(bridge_script_template().find("'__PLATFORM__'"), std::string::npos);
    struct Row { const char* machine; const char* arch; };
    // Machine names are turned into the page's names; "riscv64" is the same in both.
    const Row rows[] = {{"x86_64", "x64"}, {"aarch64", "arm64"}, {"i686", "ia32"}, {"armv7l", "arm"}, {"riscv64", "riscv64"}};
    for (const auto& r : rows) EXPECT_EQ(page_arch_name(r.machine), r.arch);
}

}  // namespace
}  // namespace lwcore
