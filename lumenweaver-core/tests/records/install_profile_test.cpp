#include "records/install_profile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

// The pick itself answers for a manifest that lacks the profile it falls back on, whether or not the
// caller validated the manifest first.
TEST(InstallProfile, PickWithoutTheDefaultProfileFailsWithItsText) {
    RuntimeManifest manifest;
    manifest.profiles["compute"] = ProfileSpec{{}, {"sharing", "quit"}, "sharing"};
    const fdn::test::TempDir data("lwcore-profile");

    auto picked = select_install_profile(manifest, data.path(), std::nullopt);
    ASSERT_FALSE(picked.has_value());
    EXPECT_EQ(picked.error().text, "runtime manifest is missing required profile full");

    auto chosen = select_install_profile(manifest, data.path(), std::string("compute"));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->profile_id, "compute");
}

}  // namespace
}  // namespace lwcore
