#include "records/unicode_space.hpp"

#include <gtest/gtest.h>

namespace lwcore {
namespace {

TEST(UnicodeSpace, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_unicode_space("\t\u3000 a b \u2028\u0085"), "a b");
    EXPECT_EQ(trim_unicode_space("\u200b x"), "\u200b x");  // zero-width space is no white space
    EXPECT_EQ(trim_unicode_space("  "), "");
    EXPECT_EQ(trim_unicode_space("\xff "), "\xff");
}

}  // namespace
}  // namespace lwcore
