/*
 * Checks how parse_command_line lifts the profile option out of the arguments while the other
 * words keep their order. One table drives the test, each row giving the arguments with either the
 * expected result or the error text.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

namespace lwcore {
namespace {

TEST(CommandLine, ProfileOptionScan) {
    using Words = std::vector<std::string>;
    struct Case {
        Words args;
        std::optional<std::string> override_id;
        Words words;
        std::string error;
    };
    // White space around the id is trimmed, Unicode spaces included. In the last row the second
    // value is bad as well as repeated, and the bad value is what gets reported.
    const Case cases[] = {
        {{}, std::nullopt, {}, ""},
        {{"install-pack", "--profile", "compute", "base"}, "compute", {"install-pack", "base"}, ""},
        {{"--profile=compute", "install-pack", "base"}, "compute", {"install-pack", "base"}, ""},
        {{"--profile", "  full \n"}, "full", {}, ""},
        {{"--profile", "\u00a0full\u2003"}, "full", {}, ""},
        {{"--profile", "install-pack", "base"}, "install-pack", {"base"}, ""},
        {{"", "--profile=x", ""}, "x", {"", ""}, ""},
        {{"--profiles", "x"}, std::nullopt, {"--profiles", "x"}, ""},
        {{"--profile="}, std::nullopt, {}, "--profile requires a profile id"},
        {{"--profile", "   "}, std::nullopt, {}, "--profile requires a profile id"},
        {{"--profile", "-x"}, std::nullopt, {}, "--profile requires a profile id"},
        {{"a", "--profile"}, std::nullopt, {}, "--profile requires a profile id"},
        {{"--profile", "a", "--profile=b"}, std::nullopt, {}, "--profile may be supplied only once"},
        {{"--profile", "a", "--profile", "-x"}, std::nullopt, {}, "--profile requires a profile id"},
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args);
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        // A non-empty error marks a row that must fail; its other expected columns are not looked
        // at.
        if (!c.error.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().text;
        EXPECT_EQ(r->profile_override, c.override_id);
        EXPECT_EQ(r->words, c.words);
        // Unlike words, args still holds the option and its value.
        EXPECT_EQ(r->args, c.args);
    }
}

}  // namespace
}  // namespace lwcore
