// The known folders come from the environment handed in, never from the test process's own.
#include "platform/environment.hpp"

#include <gtest/gtest.h>

namespace lwcore::platform {
namespace {

TEST(Environment, KnownFoldersFromTheVariablesHandedIn) {
    using V = Environment::Variables;
    using F = KnownFolder;
    struct Case {
        const char* name;
        V vars;
        F folder;
        std::optional<std::filesystem::path> path;
    };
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
    const Environment env = Environment::of({{"EMPTY", ""}, {"BYTES", "a\xff"}, {"TEXT", "b"}});
    EXPECT_EQ(env.raw("EMPTY"), "");
    EXPECT_FALSE(env.has_value("EMPTY"));
    EXPECT_EQ(env.raw("BYTES"), "a\xff");
    EXPECT_EQ(env.text("BYTES"), std::nullopt);
    EXPECT_EQ(env.text("TEXT"), "b");
    EXPECT_TRUE(env.has_value("TEXT"));
    EXPECT_EQ(env.raw("PATH"), std::nullopt);  // nothing of the process
}

}  // namespace
}  // namespace lwcore::platform
