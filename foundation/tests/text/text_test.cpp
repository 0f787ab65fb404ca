#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/text.hpp"

TEST(Text, IequalsFoldsAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Type", "content-type", true},
        {"HTTP", "http", true},
        {"", "", true},
        {"http", "https", false},
        {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII letters fold
        {"[", "{", false},                // 0x5B and 0x7B differ by 32 but are no letters
    };
    for (const auto& c : cases) EXPECT_EQ(fdn::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Texts that end where their memory ends and differ only in the case of their last byte: the
// comparison reads nothing past either end (the sanitizer run reports any read beyond them).
TEST(Text, IequalsReadsNothingPastTheTexts) {
    for (std::string_view word : {"localhoSt", "Z", "content-typE"}) {
        auto upper = std::make_unique<char[]>(word.size());
        auto lower = std::make_unique<char[]>(word.size());
        std::copy(word.begin(), word.end(), upper.get());
        const std::string folded = fdn::ascii_lower(word);
        std::copy(folded.begin(), folded.end(), lower.get());
        EXPECT_TRUE(fdn::iequals({upper.get(), word.size()}, {lower.get(), word.size()})) << word;
    }
}

TEST(Text, ErrnoAndEnvironmentTexts) {
    EXPECT_EQ(fdn::errno_text(ENOENT), "No such file or directory");
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::string> text;
    } cases[] = {
        {nullptr, std::nullopt},
        {"", std::string()},
        {"/home/\xC3\xA9", std::string("/home/\xC3\xA9")},
        {"/home/\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv("LW_TEXT_TEST_VARIABLE", c.value, 1);
        else ::unsetenv("LW_TEXT_TEST_VARIABLE");
        EXPECT_EQ(fdn::env_text("LW_TEXT_TEST_VARIABLE"), c.text) << (c.value ? c.value : "<unset>");
    }
    ::unsetenv("LW_TEXT_TEST_VARIABLE");
}
