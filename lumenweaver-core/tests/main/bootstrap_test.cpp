// The bootstrap in this process: the values of the shell state that no command-line word prints.
#include "main/bootstrap.hpp"

#include <gtest/gtest.h>


#include "support/shell_sandbox.hpp"
#include "build_paths.hpp"

namespace lwcore {
namespace {

using test::ShellSandbox;

// The bootstrap reads the sandbox's variables only, never the test process's environment.
class Bootstrap : public ::testing::Test {
protected:
    // A null value erases the name, so a test can tell an unset variable from one set to the empty
    // string.
    void set(const char* name, const std::optional<std::string>& value) {
        if (value) vars[name] = *value;
        else vars.erase(name);
    }
    // The environment is built from vars at each call, so every set() must come before the start
    // it is meant to affect.
    fdn::Result<BootedShell> start(const BootstrapOptions& options = {}) {
        return bootstrap_core(options, platform::Environment::of(vars));
    }
    // The installation the bootstrap found.
    fdn::Result<std::shared_ptr<const Installation>> boot(const BootstrapOptions& options = {}) {
        // Hands on the bootstrap's error unchanged. On success the shared pointer keeps the
        // installation alive after the rest of the booted shell is dropped.
        auto booted = start(options);
        if (!booted) return std::unexpected(std::move(booted).error());
        return booted->installation;
    }
    ShellSandbox box;
    // The initializer reads box, and members are built in the order they are declared, so box has
    // to stay above this one.
    platform::Environment::Variables vars = [this] {
        const auto e = box.env();
        return platform::Environment::Variables(e.begin(), e.end());
    }();
};

TEST_F(Bootstrap, DeveloperStageState) {
    auto booted = start();
    ASSERT_TRUE(booted.has_value()) << booted.error().text;
    EXPECT_EQ(booted->session_broker, nullptr);
    const Installation& s = *booted->installation;
    EXPECT_EQ(s.resource_dir, box.stage());
    EXPECT_EQ(s.data_dir, box.data_dir());
    EXPECT_EQ(s.node_path, box.stage() / "store" / "node-22.11.0" / "bin" / "node");
    EXPECT_FALSE(s.is_packaged);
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
    // A value is taken exactly as it stands: the spaces in " x " and the trailing slash survive,
    // and an empty string does not fall back to the release origin. Only an unset or non-text
    // value does.
    const Case cases[] = {
        {std::nullopt, "https://releases.lumenweaver.app"},
        {"http://127.0.0.1:9/feed/", "http://127.0.0.1:9/feed/"},
        {" x ", " x "},
        {"", ""},
        {"\xff\xfe", "https://releases.lumenweaver.app"},  // not text: counts as absent
    };
    for (const auto& c : cases) {
        set("LW_FEED_BASE", c.value);
        auto state = boot();
        ASSERT_TRUE(state.has_value()) << state.error().text;
        EXPECT_EQ((*state)->feed_base, c.feed_base);
    }
}

TEST_F(Bootstrap, DataFolderFollowsTheApplicationDataFolder) {
    set("XDG_DATA_HOME", std::nullopt);
    auto from_home = boot();
    ASSERT_TRUE(from_home.has_value());
    EXPECT_EQ((*from_home)->data_dir, box.home() / ".local" / "share" / "Lumenweaver");

    set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored, as XDG says
    EXPECT_EQ((*boot())->data_dir, box.home() / ".local" / "share" / "Lumenweaver");

    set("HOME", std::nullopt);
    set("XDG_DATA_HOME", std::nullopt);
    // With neither variable set, the data folder is relative, "./Lumenweaver". The working folder
    // belongs to the whole process, so it is moved into the sandbox for the boot and put back
    // before the first ASSERT, which could otherwise leave the test early and strand later tests
    // there.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(box.root());
    auto nowhere = boot();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(nowhere.has_value()) << nowhere.error().text;
    EXPECT_EQ((*nowhere)->data_dir, std::filesystem::path(".") / "Lumenweaver");
    // The boot also creates the folder. It is looked up under the sandbox root because the working
    // folder has already been restored.
    EXPECT_TRUE(std::filesystem::is_directory(box.root() / "Lumenweaver"));
}

TEST_F(Bootstrap, DataFolderThatCannotBeCreated) {
    // The folder has to go first so that a regular file can take its name. Creating a directory
    // beneath a file fails whatever the user's permissions, so the test also holds for root.
    std::filesystem::remove_all(box.xdg_data());
    test::write_file(box.xdg_data(), "a file where the data folder's parent should be");
    auto state = boot();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().text, "cannot create data dir " + box.data_dir().string() + ": Not a directory");
}

TEST_F(Bootstrap, EmptyStageMeansTheWorkingFolder) {
    set("LW_CORE_STAGE", "");
    // The empty stage stays an empty path and is not made absolute, so the manifest is found only
    // while the working folder is the stage.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(box.stage());
    auto state = boot();
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(state.has_value()) << state.error().text;
    EXPECT_EQ((*state)->resource_dir, std::filesystem::path());
    EXPECT_FALSE((*state)->is_packaged);
}

// Boots from the source tree's stage instead of the sandbox's, which ties the core version in that
// manifest to kShellVersion: changing one without the other fails here.
TEST_F(Bootstrap, TheRepositorysDeveloperStageIsValid) {
    set("LW_CORE_STAGE", fdn::test::source_dir() + "/lumenweaver-core/stage");
    auto state = boot();
    ASSERT_TRUE(state.has_value()) << state.error().text;
    EXPECT_EQ((*state)->manifest.core.version, kShellVersion);
}

TEST_F(Bootstrap, FullStartLinksTheBundledStore) {
    // An empty object is well-formed JSON but has no "links", and the full start refuses it
    // instead of treating it as nothing to link.
    test::write_file(box.stage() / "store" / "link-plan.json", "{}");
    auto broken = boot({.full_start = true});
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().text.starts_with("cannot parse link plan: ")) << broken.error().text;
    EXPECT_TRUE(boot().has_value());  // only the full start links

    test::write_file(box.stage() / "store" / "slot" / "lib" / "a.so", "x");
    // The target is relative to the folder holding the link: from packs/flow,
    // "../../store/slot/lib" leads to store/slot/lib in the stage.
    test::write_file(box.stage() / "store" / "link-plan.json",
                     R"({"links":[{"at":"packs/flow/lib","target":"../../store/slot/lib"}]})");
    auto state = boot({.full_start = true});
    ASSERT_TRUE(state.has_value()) << state.error().text;
    EXPECT_TRUE(std::filesystem::is_symlink(box.stage() / "packs" / "flow" / "lib"));
    // exists() follows the link, so a dangling one would pass the symlink check above and fail
    // here.
    EXPECT_TRUE(std::filesystem::exists(box.stage() / "packs" / "flow" / "lib" / "a.so"));
}

}  // namespace
}  // namespace lwcore
