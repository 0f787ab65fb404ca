// The shell's start-up, black-box: the built shell with the headless desktop (its own broker on 3512;
// this program runs in a network namespace of its own), started tray-only or not, with links and
// workflow files, from a developer stage or as a packaged copy, with a fake `xdg-mime` first on PATH.
// The link scheme's entry is read back with GLib's own key-file and argument parsers.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "foundation/process.hpp"
#include "main/link_scheme.hpp"
#include "support/eventually.hpp"
#include "support/fake_broker.hpp"
#include "support/headless_shell.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kTrayOnlyLine = "] tray-only mode: menu bar agent only (no home window)";

// Bounded against a hung shell only.
bool wait_until(const std::function<bool()>& done) {
    return fdn::test::eventually(done, std::chrono::seconds(60));
}

// The labels of the windows the shell created, in order.
std::vector<std::string> created_windows(const std::string& out) {
    std::vector<std::string> labels;
    const std::string word = "window-created ";
    for (auto at = out.find(word); at != std::string::npos; at = out.find(word, at + 1)) {
        if (at != 0 && out[at - 1] != '\n') continue;
        const auto from = at + word.size();
        labels.push_back(out.substr(from, out.find(' ', from) - from));
    }
    return labels;
}

std::string manifest_with_first_run(const std::string& first_run) {
    std::string text = manifest_text();
    const std::string home = R"("firstRun": "home")";
    return text.replace(text.find(home), home.size(), R"("firstRun": ")" + first_run + "\"");
}

void write_program(const fs::path& path, const std::string& script) {
    write_file(path, script);
    ::chmod(path.c_str(), 0755);
}

// The arguments the session starts for a link, as GLib reads an entry: the value's escapes, the
// literal percent of the field codes, then the quoting.
std::vector<std::string> exec_arguments(const std::string& entry) {
    std::vector<std::string> args;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
            std::string line;
            for (const char* c = exec; *c; ++c) {
                line += *c;
                if (c[0] == '%' && c[1] == '%') ++c;
            }
            gint argc = 0;
            gchar** argv = nullptr;
            if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
                for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
                g_strfreev(argv);
            }
            g_free(exec);
        }
    }
    g_key_file_free(file);
    return args;
}

TEST(StartUpHook, TrayOnlyModeAndTheFirstWindow) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string first_run;
        bool tray_only;
        std::vector<std::string> windows;
    };
    const Case cases[] = {
        {"variable set, empty", {{"LUMENWEAVER_TRAY_ONLY", ""}}, {}, "home", true, {}},
        {"--tray", {}, {"--tray"}, "home", true, {}},
        // The link still reaches the dispatcher, which opens Sharing.
        {"started for a link", {}, {"--tray-only", "lumenweaver://x?action=open-sharing"}, "home", true, {"sharing-setup"}},
        {"--Tray", {}, {"--Tray"}, "home", false, {"home"}},
        {"--tray-only=1", {}, {"--tray-only=1"}, "home", false, {"home"}},
        {"home and sharing", {}, {}, "home-and-sharing", false, {"home", "sharing-setup"}},
        {"sharing", {}, {}, "sharing", false, {"sharing-setup"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSandbox box;
        box.set_manifest(manifest_with_first_run(c.first_run));
        HeadlessShell shell(box, c.env, std::nullopt, c.args, "ready");
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        for (const auto& label : c.windows)
            ASSERT_TRUE(wait_until([&] { return shell.out().find("window-created " + label + " ") != std::string::npos; }))
                << shell.out();
        shell.settle();
        EXPECT_EQ(created_windows(shell.out()), c.windows) << shell.out();
        EXPECT_EQ(occurrences(shell.err(), kTrayOnlyLine), c.tray_only ? 1u : 0u) << shell.err();
    }
}

// The first workflow file gets its workspace folder even where Build is not installed, which is then
// logged and shown.
TEST(StartUpHook, EveryLinkIsDispatchedAndOnlyTheFirstWorkflowFileOpened) {
    ShellSandbox box;
    const std::string first = (box.root() / "in" / "My Flow (2nd).zuzod").string();
    write_file(first, "{}");
    const std::string second = (box.root() / "second.ZUZOD").string();
    HeadlessShell shell(box, {}, std::nullopt,
                        {"lumenweaver://tray?action=check-updates", first, "LUMENWEAVER://tray?action=check-updates",
                         "lumenweaver//tray?action=check-updates", second, "lumenweaver://x?action=check-updates&n=2"});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    // A developer stage's check asked for by a link only says that it does not update.
    const std::string dispatched = "dialog Lumenweaver: Auto-update is disabled in development mode.";
    const std::string no_build = "Build (LW Code) is not part of this installation";
    ASSERT_TRUE(wait_until([&] {
        return occurrences(shell.out(), dispatched) >= 2 &&
               occurrences(shell.err(), "] open .zuzod failed: " + no_build) == 1;
    })) << shell.out() << shell.err();
    ASSERT_TRUE(shell.wait_for_line("dialog Open Flow failed: " + no_build)) << shell.out();
    shell.settle();
    const std::string log = shell.err();
    EXPECT_EQ(occurrences(shell.out(), dispatched), 2u) << shell.out();
    EXPECT_EQ(occurrences(log, "open .zuzod failed"), 1u) << log;
    EXPECT_TRUE(fs::is_directory(box.home() / "Documents" / "LWAgentApps" / "_zuzod" / "My_Flow_2nd" / ".lw-code" / "workflows"));
}

TEST(StartUpHook, TheLinkSchemeEntryAndItsRegistrar) {
    struct Case {
        std::string name;
        // The fake xdg-mime's script, with DIR for its folder; empty: none on PATH.
        std::string script;
    };
    const Case cases[] = {
        {"recording", "#!/bin/sh\nprintf '%s\\n' \"$@\" > DIR/argv\n"},
        {"never returning", "#!/bin/sh\necho $$ > DIR/pid\nexec sleep 600\n"},
        {"missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellSandbox box;
        // A packaged copy in a folder whose name the entry must quote.
        const fs::path exe = box.root() / "it's a $PATH" / "lumenweaver-core";
        fs::create_directories(exe.parent_path());
        fs::copy_file(shell_program(), exe);
        write_file(exe.parent_path() / "runtime-manifest.json", manifest_text());
        const fs::path bin = box.root() / "bin";
        fs::create_directories(bin);
        std::string script = c.script;
        for (auto at = script.find("DIR"); at != std::string::npos; at = script.find("DIR")) script.replace(at, 3, bin.string());
        if (!script.empty()) write_program(bin / "xdg-mime", script);
        const std::string path = c.script.empty() ? bin.string() : bin.string() + ":/usr/bin:/bin";

        HeadlessShell shell(box, {{"PATH", path}}, exe);
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        const std::string entry = read_file(box.xdg_data() / "applications" / "lumenweaver.desktop");
        EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=Lumenweaver\nExec=\"" + box.root().string() +
                             "/it's a \\\\$PATH/lumenweaver-core\" --tray-only %u\n"
                             "MimeType=x-scheme-handler/lumenweaver;\nNoDisplay=true\n");
        EXPECT_EQ(exec_arguments(entry), (std::vector<std::string>{exe.string(), "--tray-only", "%u"}));
        if (c.name == "recording") {
            EXPECT_EQ(read_file(bin / "argv"), "default\nlumenweaver.desktop\nx-scheme-handler/lumenweaver\n");
        } else if (c.name == "never returning") {
            const int pid = std::stoi(read_file(bin / "pid"));
            EXPECT_TRUE(wait_until([&] { return !fdn::process_alive(pid); }));
        }
        shell.settle();
        EXPECT_EQ(shell.err().find("xdg-mime"), std::string::npos) << shell.err();
        EXPECT_EQ(shell.out().find("dialog"), std::string::npos) << shell.out();
    }
}

TEST(StartUpHook, OnlyAPackagedShellChecksForUpdatesWhileBothStartTheirResidentPacksOnce) {
    // 10 s become 1 ms, 4 h become 1.44 s.
    const std::map<std::string, std::string> env = {{"LUMENWEAVER_TRAY_ONLY", ""}, {"LW_UPDATE_CHECK_TIME_SCALE", "0.0001"}};
    const auto period = std::chrono::milliseconds(1440);
    // The sandbox's release feed refuses: each check ends in its error line.
    const std::string check = "] update check error: update check failed: ";

    {
        SCOPED_TRACE("developer stage");
        ShellSandbox box;
        HeadlessShell shell(box, env, std::nullopt, {}, "ready");
        ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
        ASSERT_TRUE(wait_until([&] { return shell.err().find(kTrayOnlyLine) != std::string::npos; })) << shell.err();
        // A thousand times the first (scaled) wait: a check that must not come has had its time.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(occurrences(shell.err(), check), 0u) << shell.err();
    }

    SCOPED_TRACE("packaged copy");
    ShellSandbox box;
    const fs::path exe = install_copy(box, manifest_text());
    const auto before_start = Clock::now();
    HeadlessShell shell(box, env, exe, {}, "ready");
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();
    // However late a check is seen, no more can have run than the period allows since the start.
    std::size_t seen = 0;
    ASSERT_TRUE(wait_until([&] {
        const auto elapsed = Clock::now() - before_start;
        seen = occurrences(shell.err(), check);
        EXPECT_LE(seen, 1u + static_cast<std::size_t>(elapsed / period));
        return seen >= 3;
    })) << shell.err();
    EXPECT_GE(Clock::now() - before_start, 2 * period);
    const std::string log = shell.err();
    EXPECT_LT(log.find(kTrayOnlyLine), log.find(check)) << log;

    // The resident start of the profile's launchable default pack ("base"), against a feed that
    // refuses, runs to its end once.
    ASSERT_TRUE(wait_until([&] { return shell.err().find("] resident pack base unavailable: ") != std::string::npos; }))
        << shell.err();
    EXPECT_EQ(occurrences(shell.err(), "] resident pack update check unavailable: "), 1u) << shell.err();
}

// The menus the hook puts up are the shell's: the tray and the menu bar, the log folder handed to the
// system's opener, and the tray's maintenance exit over Home, which ends the shell with 0 and lets its
// files and port go when confirmed and changes nothing when declined.
TEST(StartUpHook, TheShellsMenusAndTheMaintenanceExitFromTheTray) {
    ShellSandbox box;
    const fs::path bin = box.root() / "bin";
    write_program(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (bin / "opened").string() + "\n");
    const fs::path tray_files = box.home() / ".rovoze";
    write_file(tray_files / "tray-agent.json", R"({"trayOnly":false})");
    HeadlessShell shell(box, {{"PATH", bin.string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(shell.started()) << shell.out() << shell.err();

    shell.send("menus");
    ASSERT_TRUE(shell.wait_for_line("menus-end")) << shell.out();
    for (const std::string line : {"menu-bar 1 submenu Lumenweaver", "menu-bar 6 submenu 窗口", "tray-tooltip Lumenweaver · 本机资源",
                                   "tray-menu 1 item tray-sharing - 本机资源…", "tray-menu 2 item tray-quit - 维护：退出 Rovoze 托盘…"})
        EXPECT_NE(("\n" + shell.out()).find("\n" + line + "\n"), std::string::npos) << line << "\n" << shell.out();

    shell.send("menu open-logs");
    ASSERT_TRUE(wait_until([&] { return fs::exists(bin / "opened"); }));
    EXPECT_TRUE(wait_until([&] { return read_file(bin / "opened") == (box.data_dir() / "logs").string() + "\n"; }));
    EXPECT_TRUE(fs::is_directory(box.data_dir() / "logs"));

    const std::string question = "dialog-over home 退出 Rovoze 常驻托盘？: ";
    shell.send("close home");
    shell.send("dialog-answer 1");
    shell.send("menu tray-quit");
    ASSERT_TRUE(wait_until([&] { return occurrences(shell.out(), question) == 1; })) << shell.out();
    shell.settle();
    auto running = shell.process().poll();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value()) << "declining the maintenance exit ended the shell";
    EXPECT_TRUE(fs::exists(tray_files / "tray-agent.lock"));

    shell.send("dialog-answer 0");
    shell.send("menu tray-quit");
    auto code = shell.process().wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(code && *code);
    EXPECT_EQ(**code, 0) << shell.err();
    EXPECT_EQ(occurrences(shell.out(), question), 2u) << shell.out();
    EXPECT_FALSE(fs::exists(tray_files / "tray-agent.json"));
    EXPECT_FALSE(fs::exists(tray_files / "tray-agent.lock"));
    FakeBroker after(503, kBrokerPort);
    EXPECT_TRUE(after.ok()) << "the shell still holds the broker's port";
}

TEST(LinkSchemeEntry, TheExecLineGivesBackTheExecutablesPath) {
    const std::string paths[] = {
        "/opt/Lumen weaver/lumenweaver-core",
        "/home/o'brien/$HOME/${x}/lumenweaver-core",
        "/a\"quoted\"/back`tick`/back\\slash/lumenweaver-core",
        "/50% off/%u/%%/lumenweaver-core",
        "/line\nbreak/tab\tcarriage\rreturn/lumenweaver-core",
        "/;&|<>*?#~()/lumenweaver-core",
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(exec_arguments(link_scheme_entry(p)), (std::vector<std::string>{p, "--tray-only", "%u"}));
    }
    // An entry is UTF-8 text: bytes that are not become U+FFFD.
    EXPECT_EQ(exec_arguments(link_scheme_entry("/x\xff/lumenweaver-core")),
              (std::vector<std::string>{"/x\xEF\xBF\xBD/lumenweaver-core", "--tray-only", "%u"}));
}

}  // namespace
}  // namespace lwcore::test
