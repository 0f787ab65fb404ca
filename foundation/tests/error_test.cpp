#include <gtest/gtest.h>

#include "foundation/error.hpp"

using fdn::Error;
using fdn::Result;

namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fdn::fail("value must be positive", 400, "BAD_VALUE");
    return v;
}

Result<int> doubled(int v) {
    int x = TRY_CTX(parse_positive(v), "cannot double value");
    return x * 2;
}

Result<void> check(int v) {
    TRY(doubled(v));
    return {};
}

}  // namespace

TEST(Error, ContextGoesInFrontAndKeepsStatus) {
    auto r = doubled(-1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cannot double value: value must be positive");
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().code, "BAD_VALUE");
    EXPECT_EQ(*doubled(4), 8);
}

TEST(Error, TryPropagatesThroughVoidResults) {
    EXPECT_TRUE(check(3));
    EXPECT_EQ(check(0).error().text, "cannot double value: value must be positive");
}

TEST(Error, StackedFailuresJoinWithSemicolon) {
    Error e = Error::stacked(Error("cannot write state"), Error("cannot restore snapshot"));
    EXPECT_EQ(e.text, "cannot write state; cannot restore snapshot");
    EXPECT_EQ(Error::context("cannot move new pack into place", Error("disk full")).text,
              "cannot move new pack into place: disk full");
}
