/*
 * Checks how settings become the service's port, state root and home folder, including which
 * values fall back to a default and which are refused. MapEnvironment supplies the variables, so
 * the results do not depend on the environment the tests run in.
 */
#include <gtest/gtest.h>

#include "service_core/paths.hpp"
#include "support/temp_dir.hpp"

using rediru::MapEnvironment;

TEST(PortRule, TextToPort) {
    // Anything that is not wholly a number from 0 to 65535 gives 3510. One leading plus and
    // leading zeros are accepted, spaces are not, and 0 is kept as a port rather than treated as
    // unset.
    struct Case {
        std::optional<std::string_view> text;
        std::uint16_t port;
    } cases[] = {
        {std::nullopt, 3510}, {"", 3510},      {"abc", 3510},    {"-1", 3510},     {"65536", 3510},
        {"+", 3510},          {"-", 3510},     {" 3511", 3510},  {"3511 ", 3510},  {"35 11", 3510},
        {"3511", 3511},       {"+3511", 3511}, {"0003511", 3511}, {"0", 0},        {"65535", 65535},
        {"++3511", 3510},     {"99999999999999999999", 3510},
    };
    for (auto& c : cases) EXPECT_EQ(rediru::port_from_text(c.text), c.port) << c.text.value_or("<unset>");
}

TEST(StateRoot, AbsoluteValueIsKeptExactlyEmptyFallsBack) {
    // The trailing slash stays and the folder need not exist. A relative value is an error, not a
    // reason to use the base.
    struct Case {
        std::optional<std::string> value;
        std::string expected;  // "" for the refusal
    } cases[] = {
        {std::nullopt, "/base"},
        {"", "/base"},
        {"/var/state/", "/var/state/"},
        {"/missing/folder", "/missing/folder"},
        {"\xff/state", "/base"},  // not UTF-8: as if unset
        {"state", ""},
        {"./state", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // Unset means an environment without the variable, which is a different input from an
        // empty value.
        MapEnvironment env(c.value ? MapEnvironment({{"LW_BASE_STATE_ROOT", *c.value}}) : MapEnvironment());
        auto root = rediru::state_root(env, "/base");
        if (c.expected.empty()) {
            ASSERT_FALSE(root);
            EXPECT_EQ(root.error().text, "LW_BASE_STATE_ROOT must be an absolute directory");
            EXPECT_EQ(root.error().code, rediru::kStateRootNotAbsolute);
        } else {
            ASSERT_TRUE(root) << root.error().text;
            EXPECT_EQ(*root, c.expected);
        }
    }
}

TEST(HomeDir, HomeEvenWhenEmptyElseTheTemporaryFolder) {
    fdn::test::TempDir tmp;
    // HOME wins whenever it is set. In the fifth case TMPDIR names a missing folder, and the
    // result is "/tmp" even though TMP names an existing one.
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        std::string home;
    } cases[] = {
        {{{"HOME", ""}}, ""},
        {{{"HOME", "/home/someone/"}}, "/home/someone/"},
        {{{"TMPDIR", tmp.path()}}, tmp.path()},
        {{{"TMP", tmp.path()}}, tmp.path()},
        {{{"TMPDIR", tmp.path().string() + "/missing"}, {"TMP", tmp.path()}}, "/tmp"},
        {{}, "/tmp"},
    };
    for (auto& c : cases) EXPECT_EQ(rediru::home_dir(MapEnvironment(c.env)), c.home);
}
