#include <gtest/gtest.h>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/reply_parts.hpp"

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

TEST(Error, ReplyPartsRideAlongAndCopiesStayApart) {
    Error base = Error("busy", 503, "BUSY").with_header("Retry-After", "5");
    Error copy = base;
    copy.with_member("runId", "r-1").with_header("retry-after", "9");
    // The first error's parts did not change with the copy's.
    ASSERT_EQ(fdn::reply_parts_of(base).headers.size(), 1u);
    EXPECT_EQ(fdn::reply_parts_of(base).headers[0].second, "5");
    EXPECT_TRUE(fdn::reply_parts_of(base).members.empty());
    ASSERT_EQ(fdn::reply_parts_of(copy).headers.size(), 1u);
    EXPECT_EQ(fdn::reply_parts_of(copy).headers[0], (std::pair<std::string, std::string>{"Retry-After", "9"}));
    ASSERT_EQ(fdn::reply_parts_of(copy).members.size(), 1u);
    EXPECT_EQ(fdn::reply_parts_of(copy).members[0].second.as_string(), "r-1");

    // Context, a note behind the cause and a stacked second failure keep them, and the status and code.
    Error wrapped = Error::stacked(Error::followed(Error::context("cannot start", copy), " (rolled back)"),
                                   Error("cannot release"));
    EXPECT_EQ(wrapped.text, "cannot start: busy (rolled back); cannot release");
    EXPECT_EQ(wrapped.status, 503);
    EXPECT_EQ(wrapped.code, "BUSY");
    EXPECT_EQ(fdn::reply_parts_of(wrapped).members.size(), 1u);
    EXPECT_EQ(fdn::reply_parts_of(Error("plain")).headers.size(), 0u);

    Error answered = std::move(wrapped).with_status(500, "PERSIST_FAILED");
    EXPECT_EQ(answered.status, 500);
    EXPECT_EQ(answered.code, "PERSIST_FAILED");
    EXPECT_EQ(fdn::reply_parts_of(answered).headers.size(), 1u);
}

// The forms for causes that are no plain "<what>: <cause>": a parse failure, a cause inside a
// sentence, and a cause whose text may hold the token the request carried.
TEST(Error, ContextOfParseFailuresEnclosedAndRedactedCauses) {
    auto parsed = fdn::json::parse("{");
    ASSERT_FALSE(parsed);
    Error read = Error::context("catalog JSON", parsed.error());
    EXPECT_EQ(read.text, "catalog JSON: " + parsed.error().text());
    EXPECT_EQ(read.status, 0);
    EXPECT_TRUE(read.code.empty());

    Error refused = Error::enclosed("failed on 127.0.0.1:7400 (", Error("refused", 503, "BUSY"), ")");
    EXPECT_EQ(refused.text, "failed on 127.0.0.1:7400 (refused)");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code, "BUSY");
    EXPECT_EQ(Error::enclosed("not JSON：", Error("EOF")).text, "not JSON：EOF");

    Error echoed("401 for bearer tok-1, token tok-1 unknown", 401, "AUTH");
    Error shown = Error::context("gateway unreachable", Error::redacted(echoed, "tok-1"));
    EXPECT_EQ(shown.text, "gateway unreachable: 401 for bearer [REDACTED], token [REDACTED] unknown");
    EXPECT_EQ(shown.status, 401);
    EXPECT_EQ(shown.code, "AUTH");
    EXPECT_EQ(Error::redacted(echoed, "").text, echoed.text);
}
