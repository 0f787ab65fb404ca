// The known folders come from the environment handed in, never from the test process's own; the
// process's environment is a copy taken once, and the programs the shell starts get the environment
// handed down.
#include "platform/environment.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "foundation/fs.hpp"
#include "platform/foreground_process.hpp"
#include "platform/system_opener.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace lwcore::platform {
namespace {

// Checks what an Environment built from a given map answers, and how a copy of the process's
// environment relates to later changes. The folder, lookup and scale tests need no setup beyond
// the variables they pass in. The copy test changes the real process environment through EnvGuard
// between two calls of process(). The last test starts real shells, detached and in the
// foreground, and reads back the file in which they report what they saw.
TEST(Environment, KnownFoldersFromTheVariablesHandedIn) {
    using V = Environment::Variables;
    using F = KnownFolder;
    struct Case {
        const char* name;
        V vars;
        F folder;
        std::optional<std::filesystem::path> path;
    };
    // An absolute XDG path is taken as it is, while "x/data" and an empty value fall back to HOME,
    // giving /h/.local/share. HOME goes before USERPROFILE, but a HOME holding the byte 0xff is
    // not text and gives way to /u.
    const Case cases[] = {
        {"xdg data", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, F::ApplicationData, "/x/data"},
        {"relative xdg data", {{"XDG_DATA_HOME", "x/data"}, {"HOME", "/h"}}, F::LocalApplicationData, "/h/.local/share"},
        {"empty xdg data", {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, F::ApplicationData, "/h/.local/share"},
        {"no home", {}, F::ApplicationData, std::nullopt},
        {"profile from USERPROFILE", {{"USERPROFILE", "/u"}}, F::UserProfile, "/u"},
        {"HOME before USERPROFILE", {{"HOME", "/h"}, {"USERPROFILE", "/u"}}, F::UserProfile, "/h"},
        {"home not text", {{"HOME", "/h\xff"}, {"USERPROFILE", "/u"}}, F::UserProfile, "/u"},
        {"documents", {{"XDG_DOCUMENTS_DIR", "/d"}, {"HOME", "/h"}}, F::Documents, "/d"},
        {"documents under home", {{"HOME", "/h"}}, F::Documents, "/h/Documents"},
        {"downloads", {{"XDG_DOWNLOAD_DIR", "/dl"}, {"HOME", "/h"}}, F::Downloads, "/dl"},
        {"pictures under home", {{"HOME", "/h"}}, F::Pictures, "/h/Pictures"},
        {"config", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, F::Config, "/c"},
        {"relative cache", {{"XDG_CACHE_HOME", "c"}, {"HOME", "/h"}}, F::Cache, "/h/.cache"},
        {"runtime", {{"XDG_RUNTIME_DIR", "/run/u"}}, F::Runtime, "/run/u"},
        {"no runtime default", {{"HOME", "/h"}}, F::Runtime, std::nullopt},
        {"executables under home", {{"HOME", "/h"}}, F::Executables, "/h/.local/bin"},
        {"xdg cache", {{"XDG_CACHE_HOME", "/x/cache"}, {"HOME", "/h"}}, F::Cache, "/x/cache"},
        {"cache under home", {{"HOME", "/h"}}, F::Cache, "/h/.cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(known_folder(c.folder, Environment::of(c.vars)), c.path);
    }
}

TEST(Environment, MapLookups) {
    // raw() gives the bytes as stored, text() refuses bytes that are not valid text, and
    // has_value() is false for an empty value that raw() still finds.
    const Environment env = Environment::of({{"EMPTY", ""}, {"BYTES", "a\xff"}, {"TEXT", "b"}});
    EXPECT_EQ(env.raw("EMPTY"), "");
    EXPECT_FALSE(env.has_value("EMPTY"));
    EXPECT_EQ(env.raw("BYTES"), "a\xff");
    EXPECT_EQ(env.text("BYTES"), std::nullopt);
    EXPECT_EQ(env.text("TEXT"), "b");
    EXPECT_TRUE(env.has_value("TEXT"));
    EXPECT_EQ(env.raw("PATH"), std::nullopt);  // nothing of the process
}

TEST(Environment, TimeScaleIsANumberAboveZeroAndAtMostOne) {
    struct Case {
        const char* value;
        double scale;
    };
    // The range runs from above 0 up to and including 1, so 1e-4 is kept and 1.5 reads as 1.0. The
    // whole value must be a number: "0.5s" does not count as 0.5.
    const Case cases[] = {
        {"0.5", 0.5}, {"1", 1.0},   {"1e-4", 1e-4}, {"0", 1.0},    {"-0.5", 1.0},  {"1.5", 1.0},
        {"2", 1.0},   {"fast", 1.0}, {"0.5s", 1.0},  {"", 1.0},     {"nan", 1.0},   {"inf", 1.0},
        {"-inf", 1.0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Environment::of({{"LW_SCALE", c.value}}).time_scale("LW_SCALE"), c.scale) << '"' << c.value << '"';
    EXPECT_EQ(Environment::of({}).time_scale("LW_SCALE"), 1.0);
}

TEST(Environment, TheProcessEnvironmentIsACopyTakenOnce) {
    test::EnvGuard guard;
    guard.set("LW_ENV_COPY_TEST", "before");
    // Taken between the two writes, so it must hold "before" and know nothing of the later
    // variable.
    const Environment taken = Environment::process();
    guard.set("LW_ENV_COPY_TEST", "after");
    guard.set("LW_ENV_COPY_LATER", "new");
    EXPECT_EQ(taken.raw("LW_ENV_COPY_TEST"), "before");
    EXPECT_EQ(taken.raw("LW_ENV_COPY_LATER"), std::nullopt);
    EXPECT_EQ(Environment::process().raw("LW_ENV_COPY_TEST"), "after");
}

// What a started program saw of its environment: the value of LW_HANDED (or "unset") and whether it
// saw the test process's own marker, written to a file.
TEST(Environment, StartedProgramsGetTheEnvironmentHandedDown) {
    fdn::test::TempDir dir;
    test::EnvGuard guard;
    guard.set("LW_PROCESS_ONLY", "process");
    const auto out = [&](const std::string& name) { return (dir.path() / name).string(); };
    // With sh -c, the first argument after the script becomes $0, here the output file. The text
    // goes to a .tmp name first and mv renames it, so a reader that finds the file finds it
    // complete.
    const std::string script = R"(printf '%s %s' "${LW_HANDED:-unset}" "${LW_PROCESS_ONLY:-unset}" > "$0.tmp" && mv "$0.tmp" "$0")";
    const Environment handed = Environment::of({{"LW_HANDED", "handed"}, {"PATH", "/usr/bin:/bin"}});
    struct Case {
        std::string starter;
        // A failed ASSERT in a starter returns from that lambda alone; the loop below goes on and
        // also reports the missing file.
        std::function<void(const std::string& file)> start;
    };
    const Case cases[] = {
        {"spawn_detached", [&](const std::string& file) { ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", script, file}, handed)); }},
        {"run_in_foreground",
         [&](const std::string& file) {
             auto code = run_in_foreground("/bin/sh", {"-c", script, file}, handed, {{"LW_ADDED", "1"}});
             ASSERT_TRUE(code.has_value());
             EXPECT_EQ(*code, 0);
         }},
    };
    for (const Case& c : cases) {
        const std::string file = out(c.starter);
        c.start(file);
        // The detached start is not waited for: its file appears whole once it has run.
        for (int i = 0; i < 6000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reached after at most 6000 waits of 10 ms, about a minute, whether or not the file came.
        auto seen = fdn::read_file(file, 4096);
        ASSERT_TRUE(seen.has_value()) << c.starter;
        EXPECT_EQ(*seen, "handed unset") << c.starter;
    }
}

}  // namespace
}  // namespace lwcore::platform
