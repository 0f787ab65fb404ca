// The tray agent's presence probe and login-start entry in this process: a set clock, temporary
// HOME and XDG folders, and a stand-in shell program (a script) where the entry looks for the shell.
// The entry's Exec line is read back with GLib, the way the session reads it.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "foundation/fs.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_agent.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// An ofstream does not make missing folders, so the parents come first. A file already there is
// replaced. A failed write is not reported here; it shows later as a failed expectation.
void put_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A missing file reads as an empty string, not as an error. The wait for "started" in the
// login-start test polls through this before the file exists.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The arguments the session starts for an entry: the value's escapes, then the quoting.
std::vector<std::string> entry_exec_arguments(const std::string& entry) {
    // Stays empty when the entry does not parse, has no Exec key or has broken quoting, so a
    // caller's comparison with the expected arguments fails instead of crashing.
    std::vector<std::string> args;
    GKeyFile* file = g_key_file_new();
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
            gint argc = 0;
            gchar** argv = nullptr;
            // GLib fills argv only when the parse succeeds, so it is freed inside this branch,
            // while exec is freed whichever way the parse went.
            if (g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
                for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
                g_strfreev(argv);
            }
            g_free(exec);
        }
    }
    g_key_file_free(file);
    return args;
}

// A stand-in for the installed shell: it notes its arguments in "started" beside itself.
fs::path install_stand_in_shell(const fs::path& folder) {
    const fs::path exe = folder / "lumenweaver-core";
    // The script quotes "$0" and the dirname result because the folder may hold a blank. It prints
    // one argument per line, so "--tray-only\n" means exactly one argument. The new file has no
    // execute bit, which is why the chmod has to follow.
    put_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started\"\n");
    ::chmod(exe.c_str(), 0755);
    return exe;
}

// The parse result is used unchecked, so pass only valid RFC 3339 text.
fdn::TimePoint at(std::string_view text) { return fdn::parse_rfc3339(text)->instant; }

// Each test, or each table row, builds its own world, so no heartbeat, entry or shell carries
// over. root must stay declared before env, whose paths are built from it. The data folder's name
// holds a blank and an apostrophe to put the Exec line's quoting to work. Only the root exists at
// first; the tests create what they need below it.
struct TrayWorld {
    fdn::test::TempDir root{"lw-tray"};
    platform::Environment env = platform::Environment::of({{"HOME", (root / "home").string()},
                                                           {"XDG_DATA_HOME", (root / "O'Neil data").string()},
                                                           {"XDG_CONFIG_HOME", (root / "config").string()}});
    fs::path heartbeat() const { return root / "home" / ".rovoze" / "tray-agent.json"; }
    fs::path entry() const { return root / "config" / "autostart" / "Lumenweaver-Tray.desktop"; }
    fs::path shell_folder() const { return root / "O'Neil data" / "Lumenweaver"; }
};

// A fresh heartbeat or a live process is enough for "present". Without either, an installed shell
// gives "installed_not_running", and without that too the state is "absent".
TEST(TrayPresence, JudgesTheHeartbeatTheProcessAndTheInstalledShell) {
    const std::string now = "2030-06-01T12:00:00Z";
    struct Case {
        std::string name;
        std::optional<std::string> heartbeat;  // none: no file
        bool live_process;
        bool installed;
        std::string state;
        bool fresh;
    };
    auto observed = [](std::string_view t) { return R"({"trayOnly":true,"observedAt":")" + std::string(t) + "\"}"; };
    // Spaces after a JSON value are legal and the time is one second old, so this record would
    // count as fresh if it were read whole. Only its length, the limit plus the record itself,
    // makes it absent.
    const std::string padded = observed("2030-06-01T11:59:59Z") + std::string(kOutsideFileLimit, ' ');
    // The cutoff lies between 89 and 90 seconds: 11:58:31 is 89 s before noon and fresh, 11:58:30
    // is 90 s and stale. Offsets must be applied first: 19:58:31+08:00 is 11:58:31Z, and
    // 03:59:00-08:00 is 11:59:00Z. A time ahead of the clock counts as fresh. The years 1 and 9999
    // are further away than a 64-bit count of nanoseconds can span, about 292 years either way, so
    // the age must not overflow.
    const Case cases[] = {
        {"89 s old", observed("2030-06-01T11:58:31Z"), false, false, "present", true},
        {"90 s old", observed("2030-06-01T11:58:30Z"), false, false, "absent", false},
        {"+08:00, 89 s old", observed("2030-06-01T19:58:31+08:00"), false, false, "present", true},
        {"+08:00, 90 s old", observed("2030-06-01T19:58:30+08:00"), false, true, "installed_not_running", false},
        {"-08:00, 60 s old", observed("2030-06-01T03:59:00-08:00"), false, false, "present", true},
        {"ahead of the clock", observed("2030-06-01T12:30:00Z"), false, false, "present", true},
        {"centuries ahead", observed("9999-12-31T23:59:59Z"), false, false, "present", true},
        {"centuries old", observed("0001-01-01T00:00:00Z"), false, false, "absent", false},
        {"observedAt a number", R"({"observedAt":1})", false, false, "absent", false},
        {"not RFC 3339", observed("2030-06-01 12:00"), false, false, "absent", false},
        {"not an object", R"(["2030-06-01T12:00:00Z"])", false, false, "absent", false},
        {"text after the record", observed("2030-06-01T12:00:00Z") + "x", false, false, "absent", false},
        {"over the read bound", padded, false, false, "absent", false},
        {"no heartbeat, the installed shell", std::nullopt, false, true, "installed_not_running", false},
        {"no heartbeat, a live shell", std::nullopt, true, false, "present", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayWorld w;
        if (c.heartbeat) put_file(w.heartbeat(), *c.heartbeat);
        const fs::path prefix = w.root / "prefix";
        if (c.installed) install_stand_in_shell(prefix / "Lumenweaver");
        TrayPresenceSources sources{.now = [&] { return at(now); },
                                    // No process has the id 0; this test program counts as the shell.
                                    .pid = c.live_process ? static_cast<std::uint32_t>(::getpid()) : 0u,
                                    .running = w.root / "lwcore_tray_tests",
                                    .install_prefix = prefix};
        const auto presence = probe_tray_presence(w.env, sources);
        // The path goes into the expected JSON unescaped, which holds only while the temporary
        // folder's name has no quote or backslash.
        const std::string app_path =
            c.installed ? "\"" + (prefix / "Lumenweaver" / "lumenweaver-core").string() + "\"" : "null";
        const std::map<std::string, std::string> messages = {
            {"present", "Menu bar / tray agent is running on this machine."},
            {"installed_not_running",
             "Lumenweaver is installed but the tray agent is NOT running \u2014 you will not see a menu bar icon "
             "until it starts."},
            {"absent",
             "No Lumenweaver tray agent on this machine. Rovoze gateway may still be running headless without a "
             "visible tray."},
        };
        // Comparing the whole compact text also fixes the order of the members and rules out extra
        // ones. The two flags are reported apart from the state: the live shell without a
        // heartbeat is "present" with processRunning true and heartbeatFresh false, and the 89 s
        // row is the reverse.
        EXPECT_EQ(fdn::json::to_compact(presence),
                  R"({"schema":"rovoze.tray-presence.v1","state":")" + c.state + R"(","honest":true,"message":")" +
                      messages.at(c.state) + R"(","processRunning":)" + (c.live_process ? "true" : "false") +
                      R"(,"heartbeatFresh":)" + (c.fresh ? "true" : "false") + R"(,"heartbeatPath":")" +
                      w.heartbeat().string() + R"(","appPath":)" + app_path +
                      R"(,"autostart":{"platform":"linux","enabled":false,"loaded":false,"file":")" +
                      w.entry().string() + R"("},"observedAt":"2030-06-01T12:00:00Z"})");
    }
}

// The shell's exit stops the heartbeat while beats come every millisecond: the record is gone after
// each stop, however the stop meets a beat in flight, and the loop ends.
TEST(TrayHeartbeat, TheLoopEndsWhenTheShellStopsItAndNoBeatPutsTheRecordBack) {
    fdn::test::TempDir root{"lw-beat"};
    const auto env = platform::Environment::of({{"HOME", root.path().string()}, {"LW_TRAY_TIME_SCALE", "0.00001"}});
    const fs::path record = root / ".rovoze" / "tray-agent.json";
    for (int round = 0; round < 50; ++round) {
        // A stopped heartbeat stays stopped, so each round needs a new one.
        TrayHeartbeat heartbeat(env);
        // This beat runs before the thread starts, so there is a record for stop() to remove even
        // in the rounds that sleep 0 ms.
        ASSERT_TRUE(heartbeat.beat(true));
        EXPECT_NE(file_text(record).find(R"("trayOnly":true,)"), std::string::npos);
        std::thread beats([&] { tray_heartbeat_loop(heartbeat, true); });
        // Stops a few beats in, at varying points of a beat.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        heartbeat.stop();
        // The join shows that the loop ended; a loop that missed the stop would hang the test
        // here. It also comes before the file check, so a beat still in flight at the stop has
        // finished and could not put the record back unseen.
        beats.join();
        ASSERT_FALSE(fs::exists(record)) << "round " << round;
        // A beat after the stop answers false and must not write the record again.
        EXPECT_FALSE(heartbeat.beat(true));
        EXPECT_FALSE(fs::exists(record));
    }
}

// Directory order is unspecified, so the names are sorted for comparison with a fixed list. Names
// with a leading dot, such as the temporary files, come before "tray-agent.json".
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A beat that fails at any step of the write leaves the last record whole and no temporary file.
TEST(TrayHeartbeat, AFailedBeatKeepsTheLastRecordAndLeavesNoTempFile) {
    fdn::test::TempDir root{"lw-beat"};
    const auto env = platform::Environment::of({{"HOME", root.path().string()}});
    const fs::path record = root / ".rovoze" / "tray-agent.json";
    for (auto step : {fdn::ReplaceStep::create_temp, fdn::ReplaceStep::write, fdn::ReplaceStep::sync_file,
                      fdn::ReplaceStep::close, fdn::ReplaceStep::rename}) {
        SCOPED_TRACE(std::string(fdn::replace_step_name(step)));
        TrayHeartbeat heartbeat(env);
        ASSERT_TRUE(heartbeat.beat(true));
        const std::string last = file_text(record);
        fdn::inject_replace_failure_for_tests(fdn::InjectedReplaceFailure{.target = record.string(), .step = step});
        // The second beat passes false where the first passed true, so its record would differ and
        // an unchanged file shows that nothing was replaced. It still answers true: a failed write
        // does not end the heartbeat, unlike a stop.
        EXPECT_TRUE(heartbeat.beat(false));
        // Cleared before the next round, whose first beat has to write the record.
        fdn::inject_replace_failure_for_tests(std::nullopt);
        EXPECT_EQ(file_text(record), last);
        // The exact list catches a temporary file left behind under whatever name.
        EXPECT_EQ(folder_names(record.parent_path()), std::vector<std::string>{"tray-agent.json"});
        heartbeat.stop();
    }
}

// A shell killed while it wrote the record left its temporary file; the next shell's first beat
// removes it, and leaves a live writer's file and other files alone.
TEST(TrayHeartbeat, TheFirstBeatRemovesTheTempFilesOfAKilledShell) {
    fdn::test::TempDir root{"lw-beat"};
    const auto env = platform::Environment::of({{"HOME", root.path().string()}});
    const fs::path folder = root / ".rovoze";
    const std::string dead = ".tray-agent.json.tmp-999999999-1-00";  // above pid_max
    // This test's own process id stands for a writer that is still running, so the file must
    // survive the beat although its name has the same form as the dead one.
    const std::string live = ".tray-agent.json.tmp-" + std::to_string(::getpid()) + "-1-00";
    put_file(folder / dead, R"({"schema":"rovoze.tray-agent.heart)");
    put_file(folder / live, "{");
    put_file(folder / "tray-pending.json", "{}");
    TrayHeartbeat heartbeat(env);
    ASSERT_TRUE(heartbeat.beat(false));
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{live, "tray-agent.json", "tray-pending.json"}));
    heartbeat.stop();
    // The stop takes away only the record; the live writer's file and the pending intents stay.
    EXPECT_EQ(folder_names(folder), (std::vector<std::string>{live, "tray-pending.json"}));
}

TEST(TrayLoginStart, TheEntryStartsTheShellTrayOnlyAndGoesAway) {
    TrayWorld w;
    // The shell has to be in place before the entry is switched on, because switching on fails
    // when none is found.
    const fs::path exe = install_stand_in_shell(w.shell_folder());
    const std::string status_on = R"({"platform":"linux","enabled":true,"loaded":true,"file":")" + w.entry().string() + "\"}";
    const std::string status_off = R"({"platform":"linux","enabled":false,"loaded":false,"file":")" + w.entry().string() + "\"}";

    auto on = tray_autostart_set(w.env, true);
    ASSERT_TRUE(on) << on.error().text;
    EXPECT_EQ(fdn::json::to_compact(*on), R"({"ok":true,"enabled":true,"status":)" + status_on + "}");
    const std::string entry = file_text(w.entry());
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\nName=Lumenweaver Tray\nExec=")) << entry;
    EXPECT_TRUE(entry.ends_with(" --tray-only\n")) << entry;
    // Four line ends are the group header, Type, Name and Exec. Together with the checks of the
    // start and the end, this leaves no room for another key.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 4);
    // The folder holds a blank and an apostrophe; the session gives the program its path back whole.
    EXPECT_EQ(entry_exec_arguments(entry), (std::vector<std::string>{exe.string(), "--tray-only"}));
    // "Start now": the found program runs at once with the one argument.
    const fs::path started = w.shell_folder() / "started";
    // The shell creates "started" before printf fills it, so the wait is for the full text and not
    // for the file. The 60 seconds are an upper bound for a loaded machine. The result is not
    // used, since the next line repeats the check and shows the text found.
    fdn::test::eventually([&] { return file_text(started) == "--tray-only\n"; }, std::chrono::seconds(60));
    EXPECT_EQ(file_text(started), "--tray-only\n");
    EXPECT_EQ(fdn::json::to_compact(*tray_autostart_status(w.env)), status_on);

    for (int round = 0; round < 2; ++round) {  // a second removal finds nothing and still succeeds
        auto off = tray_autostart_set(w.env, false);
        ASSERT_TRUE(off) << off.error().text;
        EXPECT_EQ(fdn::json::to_compact(*off), R"({"ok":true,"enabled":false,"status":)" + status_off + "}");
        EXPECT_FALSE(fs::exists(w.entry()));
    }
}

TEST(TrayLoginStart, AFolderInTheEntrysPlaceIsNeitherEnabledNorChanged) {
    TrayWorld w;
    install_stand_in_shell(w.shell_folder());
    fs::create_directories(w.entry());
    EXPECT_EQ(fdn::json::to_compact(*tray_autostart_status(w.env)),
              R"({"platform":"linux","enabled":false,"loaded":false,"file":")" + w.entry().string() + "\"}");
    // Switching on and switching off must both refuse with EISDIR, error 21 on Linux, and leave
    // the folder where it is.
    for (bool enabled : {true, false}) {
        auto set = tray_autostart_set(w.env, enabled);
        ASSERT_FALSE(set) << enabled;
        EXPECT_EQ(set.error().text, "Is a directory (os error 21)") << enabled;
        EXPECT_TRUE(fs::is_directory(w.entry()));
    }
    // Without an installed shell there is nothing to start at login.
    fs::remove_all(w.entry());
    // The folder in the entry's place is removed as well, so the failure that follows can only
    // come from the missing shell.
    fs::remove_all(w.shell_folder());
    auto none = tray_autostart_set(w.env, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "Lumenweaver.app / lumenweaver-core.exe not found \u2014 install the desktop shell first.");
}

// The marker file in the data folder decides: once it exists, a removed entry is not written
// again. It is written after a successful default and also when the user's own entry is kept, but
// not after a failure, so the next start tries again.
TEST(TrayLoginStart, TheDefaultIsWrittenOncePerDataFolder) {
    struct Case {
        std::string name;
        bool installed;
        std::optional<std::string> entry_before;
        bool marker_before;
        bool entry_after;  // the entry names the installed shell
        // None means that nothing at all may be written to stderr.
        std::optional<std::string> log;
    };
    const std::string user_entry = "[Desktop Entry]\nExec=mine\n";
    const Case cases[] = {
        {"first start", true, std::nullopt, false, true, std::nullopt},
        {"an entry already there is kept", true, user_entry, false, false, std::nullopt},
        {"later start after the entry was removed", true, std::nullopt, true, false, std::nullopt},
        {"no installed shell: retried next time", false, std::nullopt, false, false,
         "default tray startup registration failed: Lumenweaver.app / lumenweaver-core.exe not found \u2014 install "
         "the desktop shell first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrayWorld w;
        const fs::path data = w.root / "data";
        fs::create_directories(data);
        if (c.installed) install_stand_in_shell(w.shell_folder());
        if (c.entry_before) put_file(w.entry(), *c.entry_before);
        // The text "old" differs from what a first start writes, so a rewritten marker would be
        // noticed.
        if (c.marker_before) put_file(data / "tray-startup-initialized", "old");
        // The capture spans just the one call, so the log holds no output from the setup or the
        // checks.
        testing::internal::CaptureStderr();
        ensure_default_tray_startup(data, w.env);
        const std::string log = testing::internal::GetCapturedStderr();
        if (c.entry_after) {
            EXPECT_EQ(entry_exec_arguments(file_text(w.entry())),
                      (std::vector<std::string>{(w.shell_folder() / "lumenweaver-core").string(), "--tray-only"}));
        } else if (c.entry_before) {
            EXPECT_EQ(file_text(w.entry()), *c.entry_before);
        } else {
            EXPECT_FALSE(fs::exists(w.entry()));
        }
        // Only the row without a shell expects no marker: it had none before and its registration
        // fails with a log line.
        const bool marker_expected = c.marker_before || !c.log;
        EXPECT_EQ(fs::exists(data / "tray-startup-initialized"), marker_expected);
        if (marker_expected) {
            EXPECT_EQ(file_text(data / "tray-startup-initialized"), c.marker_before ? "old" : "default-enabled-v1\n");
        }
        // The expected message is searched for after "] " because the log line begins with a
        // prefix that is not compared.
        EXPECT_TRUE(c.log ? log.find("] " + *c.log + "\n") != std::string::npos : log.empty()) << log;
    }
}

}  // namespace
}  // namespace lwcore
