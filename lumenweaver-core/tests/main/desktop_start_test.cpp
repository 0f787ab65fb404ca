// Starts that take the desktop path and end in the bootstrap with the fatal start error.
#include <gtest/gtest.h>

#include "support/fake_broker.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {
namespace {

// The desktop path first forwards to a running shell on the machine-wide port 3512: hold it with a
// broker that refuses, so that no other test run's listener takes the forward.
class DesktopStartError : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(broker.ok()); }
    FakeBroker broker{503, kBrokerPort};
    ShellSandbox box;
};

TEST_F(DesktopStartError, PayloadOfAnotherVersion) {
    const fs::path exe = install_copy(box, manifest_text({.version = "1.3.200"}));
    auto r = run_installed(box, exe, {});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: " + kVersionMismatch + "\n");
    EXPECT_FALSE(fs::exists(box.data_dir()));
}

TEST_F(DesktopStartError, MissingManifest) {
    const fs::path path = box.stage() / "runtime-manifest.json";
    fs::remove(path);
    auto r = box.run({});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: runtime manifest not found at " + path.string() +
                         ". This build is incomplete \u2014 the stager did not run.\n");
}

TEST_F(DesktopStartError, WordsThatAreNoCommandWords) {
    // The value after --profile is taken even when it is a command word; "Install-Pack" is no command
    // word. Both reach the desktop path, whose bootstrap refuses the profile id.
    struct Case {
        std::vector<std::string> args;
        std::string id;
    };
    const Case cases[] = {
        {{"--profile", "install-pack", "base"}, "install-pack"},
        {{"--profile", "nosuch", "Install-Pack", "base"}, "nosuch"},
    };
    for (const auto& c : cases) {
        auto r = box.run(c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "[lumenweaver-core] Lumenweaver failed to start: unknown install profile: " + c.id + "\n");
    }
}

}  // namespace
}  // namespace lwcore::test
