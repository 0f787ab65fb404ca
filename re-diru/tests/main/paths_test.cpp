/*
 * Checks how start-up settings become a port, a state root and a home folder, including the
 * fallback for unset or unusable values. The port test passes its text directly, while the other
 * two write process-wide environment variables before each call.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "main/paths.hpp"
#include "support/service_process.hpp"

// One plus sign and leading zeros are accepted, so "+3511" and "0003511" both give 3511. 65536 is
// one more than 16 bits hold and falls back to 3510, while "0" stays 0.
TEST(PortRule, TextToPort) {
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
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, "/base"},
        {"", "/base"},
        {"/var/state/", "/var/state/"},
        {"/missing/folder", "/missing/folder"},
    };
    for (auto& c : cases) {
        if (c.value)
            setenv("LW_BASE_STATE_ROOT", c.value->c_str(), 1);
        else
            unsetenv("LW_BASE_STATE_ROOT");
        EXPECT_EQ(rediru::state_root("/base"), c.expected);
    }
    unsetenv("LW_BASE_STATE_ROOT");
}

TEST(HomeDir, HomeEvenWhenEmptyElseTheTemporaryFolder) {
    const char* saved = std::getenv("HOME");
    // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
    std::string keep = saved ? saved : "";
    setenv("HOME", "", 1);
    EXPECT_EQ(rediru::home_dir(), "");
    setenv("HOME", "/home/someone/", 1);
    EXPECT_EQ(rediru::home_dir(), "/home/someone/");
    unsetenv("HOME");
    rediru::testing::TempDir tmp;
    setenv("TMPDIR", tmp.path().c_str(), 1);
    EXPECT_EQ(rediru::home_dir(), tmp.path());
    unsetenv("TMPDIR");
    if (saved) setenv("HOME", keep.c_str(), 1);
}
