// What the body records hold once read; the refusals are covered through HTTP (tests/main).
#include <gtest/gtest.h>

#include "foundation/http_json_body.hpp"
#include "service_core/request_records.hpp"

using fdn::json::Value;

namespace {

// A body as the route's extraction reads it.
template <class T, std::size_t N>
fdn::json::ParseResult<T> decode(const fdn::json::Record<T, N>& table, std::string_view body) {
    // Both the object form and the array form go through this one call; the body's own shape
    // decides which is read.
    return fdn::http::read_body_record(body, table);
}

}  // namespace

TEST(RequestBodies, ObjectFormSkipsUndeclaredMembersAndTakesDefaults) {
    // The undeclared "x" appears twice and neither its nesting nor its repetition is refused. A
    // null sourceKind reads the same as a missing one.
    auto mount = decode(rediru::kMountRequest,
        R"({"x":{"deep":[1,{"y":null}]},"path":"/w/repo","sourceKind":null,"x":[]})");
    ASSERT_TRUE(mount) << mount.error().text();
    EXPECT_EQ(mount->path, "/w/repo");
    EXPECT_FALSE(mount->sourceKind);

    // Decoding does not check that the mode is a known one. In the free-form holder the later "b"
    // wins, and ttlMs is the largest 64-bit unsigned value, which must come through without
    // rounding.
    auto lease = decode(rediru::kLeaseRequest,
        R"({"mode":"not-a-mode","holder":{"b":1,"a":2,"b":3},"ttlMs":18446744073709551615,"fromRevision":"HEAD~1"})");
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->mode, "not-a-mode");
    EXPECT_EQ(fdn::json::to_compact(lease->holder), R"({"a":2,"b":3})");
    EXPECT_EQ(lease->ttlMs, 18446744073709551615ull);
    EXPECT_EQ(lease->fromRevision, "HEAD~1");
    EXPECT_FALSE(lease->fromSnapshotId);

    auto bare = decode(rediru::kLeaseRequest, R"({"mode":"shared-read","ttlMs":null})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->holder.is_null());
    EXPECT_FALSE(bare->ttlMs);

    auto run = decode(rediru::kRunRequest, "{}");
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->params.is_null());
    EXPECT_FALSE(run->wallMs || run->idleMs || run->workspaceMountId || run->workspaceMode);

    auto rollback = decode(rediru::kRollbackRequest, R"({"\u0074oRevision":"abc"})");
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->toRevision, "abc");

    auto merge = decode(rediru::kMergeRequest, R"({"leaseIds":[],"foo":{"a":[1,2]}})");
    ASSERT_TRUE(merge);
    EXPECT_TRUE(merge->leaseIds.empty());

    // Reading stops after the closing brace, and the text behind it is ignored.
    auto checkpoint = decode(rediru::kCheckpointRequest, R"({"graphCheckpointId":"g1"} trailing words)");
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->graphCheckpointId, "g1");
}

TEST(RequestBodies, ArrayFormFollowsDeclaredOrder) {
    auto mount = decode(rediru::kMountRequest, R"(["/w/repo"])");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->path, "/w/repo");

    // A null still takes up its position: idleMs stays unset and "m1" lands in workspaceMountId.
    // Positions past the end of the array keep their defaults, so reordering a record's table
    // changes what such a body means.
    auto run = decode(rediru::kRunRequest, R"([{"k":[1]},10,null,"m1"])");
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(fdn::json::to_compact(run->params), R"({"k":[1]})");
    EXPECT_EQ(run->wallMs, 10u);
    EXPECT_FALSE(run->idleMs);
    EXPECT_EQ(run->workspaceMountId, "m1");
    EXPECT_FALSE(run->workspaceMode);

    // The outer array is the record and the inner one its first member. Repeated ids are kept
    // here.
    auto curation = decode(rediru::kCurationRequest, R"([["a","b","a"]])");
    ASSERT_TRUE(curation);
    EXPECT_EQ(curation->appIds, (std::vector<std::string>{"a", "b", "a"}));

    // An empty array is accepted for this record, so toRevision may be left out.
    EXPECT_TRUE(decode(rediru::kRollbackRequest, "[]"));
}
