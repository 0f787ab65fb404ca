// The bootstrap in this process: the values of the shell state that no command-line word prints.
#include "main/bootstrap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "shell_sandbox.hpp"

namespace lwcore {
namespace {

using test::ShellSandbox;

// Sets the variables for one test and puts the process environment back afterwards.
class ScopedEnv {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [k, v] : saved_) {
            if (v) ::setenv(k.c_str(), v->c_str(), 1);
            else ::unsetenv(k.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

class Bootstrap : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [k, v] : box.env()) env.set(k.c_str(), v);
        env.set("APPDATA", std::nullopt);
        env.set("LW_FEED_BASE", std::nullopt);
    }
    ShellSandbox box;
    ScopedEnv env;
};

TEST_F(Bootstrap, DeveloperStageState) {
    auto state = bootstrap_core({});
    ASSERT_TRUE(state.has_value()) << state.error().text;
    const AppState& s = **state;
    EXPECT_EQ(s.resource_dir, box.stage());
    EXPECT_EQ(s.data_dir, box.data_dir());
    EXPECT_EQ(s.node_path, box.stage() / "store" / "node-22.11.0" / "bin" / "node");
    EXPECT_FALSE(s.is_packaged);
    EXPECT_EQ(s.session_broker, nullptr);
    EXPECT_EQ(s.manifest.packs.size(), 3u);
    EXPECT_EQ(s.manifest.packs[0].entry, "server.js");
    EXPECT_FALSE(s.manifest.packs[1].entry.has_value());
    EXPECT_EQ(s.manifest.packs[1].bytes, 12u);
    EXPECT_FALSE(s.manifest.packs[2].launchable());
    EXPECT_EQ(s.manifest.store.at("node-22.11.0").bytes, 5u);
    EXPECT_FALSE(s.manifest.install_profile.has_value());
    EXPECT_EQ(s.profile.source, "default");
}

TEST_F(Bootstrap, FeedBaseComesFromTheEnvironmentOrTheReleaseOrigin) {
    struct Case {
        std::optional<std::string> value;
        std::string feed_base;
    };
    const Case cases[] = {
        {std::nullopt, "https://releases.lumenweaver.app"},
        {"http://127.0.0.1:9/feed/", "http://127.0.0.1:9/feed/"},
        {" x ", " x "},
        {"", ""},
        {"\xff\xfe", "https://releases.lumenweaver.app"},  // not text: counts as absent
    };
    for (const auto& c : cases) {
        env.set("LW_FEED_BASE", c.value);
        auto state = bootstrap_core({});
        ASSERT_TRUE(state.has_value()) << state.error().text;
        EXPECT_EQ((*state)->feed_base, c.feed_base);
    }
}

TEST_F(Bootstrap, DataFolderFollowsTheApplicationDataFolder) {
    env.set("XDG_DATA_HOME", std::nullopt);
    auto from_home = bootstrap_core({});
    ASSERT_TRUE(from_home.has_value());
    EXPECT_EQ((*from_home)->data_dir, box.home() / ".local" / "share" / "Lumenweaver");

    env.set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored, as XDG says
    EXPECT_EQ((*bootstrap_core({}))->data_dir, box.home() / ".local" / "share" / "Lumenweaver");

    env.set("HOME", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(box.root());
    auto nowhere = bootstrap_core({});
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(nowhere.has_value()) << nowhere.error().text;
    EXPECT_EQ((*nowhere)->data_dir, std::filesystem::path(".") / "Lumenweaver");
    EXPECT_TRUE(std::filesystem::is_directory(box.root() / "Lumenweaver"));
}

TEST_F(Bootstrap, DataFolderThatCannotBeCreated) {
    std::filesystem::remove_all(box.xdg_data());
    test::write_file(box.xdg_data(), "a file where the data folder's parent should be");
    auto state = bootstrap_core({});
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text, "cannot create data dir " + box.data_dir().string() + ": Not a directory");
}

TEST_F(Bootstrap, EmptyStageMeansTheWorkingFolder) {
    env.set("LW_CORE_STAGE", "");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(box.stage());
    auto state = bootstrap_core({});
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(state.has_value()) << state.error().text;
    EXPECT_EQ((*state)->resource_dir, std::filesystem::path());
    EXPECT_FALSE((*state)->is_packaged);
}

TEST_F(Bootstrap, TheRepositorysDeveloperStageIsValid) {
    env.set("LW_CORE_STAGE", std::string(LW_SOURCE_DIR) + "/lumenweaver-core/stage");
    auto state = bootstrap_core({});
    ASSERT_TRUE(state.has_value()) << state.error().text;
    EXPECT_EQ((*state)->manifest.core.version, kShellVersion);
}

TEST_F(Bootstrap, FullStartWithABundledLinkPlanNeedsThePackStore) {
    test::write_file(box.stage() / "store" / "link-plan.json", "{}");
    auto state = bootstrap_core({.full_start = true});
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text, "linking the bundled store is not available yet in this build");
    auto plain = bootstrap_core({});
    EXPECT_TRUE(plain.has_value());
}

}  // namespace
}  // namespace lwcore
