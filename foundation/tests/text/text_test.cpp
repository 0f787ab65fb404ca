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

TEST(Text, ErrnoTexts) { EXPECT_EQ(fdn::errno_text(ENOENT), "No such file or directory"); }

// Every White_Space code point goes at either end, nothing else does; a malformed sequence (a stray
// byte, an overlong form of a space, a cut-off one) is no white space and ends the trimming there.
TEST(UnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text, trimmed;
    } cases[] = {
        {"\t\u3000 a b \u2028\u0085", "a b"},
        {"\n\v\f\r\u00a0\u1680\u2000\u200a\u2029\u202f\u205fx\u3000", "x"},
        {"\u200b x", "\u200b x"},  // zero-width space is no white space
        {"  ", ""},
        {"", ""},
        {"\xff ", "\xff"},
        {" \xC0\xA0x\xC0\xA0 ", "\xC0\xA0x\xC0\xA0"},              // overlong U+0020
        {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},                        // overlong U+0020 in three bytes
        {"x \xE3\x80", "x \xE3\x80"},                              // U+3000 cut short
        {"\xE3\x80\x80\xE3\x80\x80\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four-byte text stays
    };
    for (const auto& c : cases) EXPECT_EQ(fdn::trim_unicode_space(c.text), c.trimmed) << c.text;
    EXPECT_TRUE(fdn::is_unicode_space(U'\u3000'));
    EXPECT_FALSE(fdn::is_unicode_space(U'\u200b'));
}

TEST(Text, RedactsEachOccurrenceOfTheSecret) {
    EXPECT_EQ(fdn::redact_secret("bad token tok-1 (tok-1)", "tok-1"), "bad token [REDACTED] ([REDACTED])");
    EXPECT_EQ(fdn::redact_secret("nothing here", ""), "nothing here");
    EXPECT_EQ(fdn::redact_secret("aaaa", "aa"), "[REDACTED][REDACTED]");
    EXPECT_EQ(fdn::redact_secret("aaa", "aa"), "[REDACTED]a");
}
