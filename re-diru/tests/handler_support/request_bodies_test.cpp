// What the body records hold once read; the refusals are covered through HTTP (tests/base_http).
#include <gtest/gtest.h>

#include "main/request_bodies.hpp"

using fdn::json::Value;

// Decodes JSON text straight into request records and checks the members that come out. Object
// bodies are matched by name, so unknown members are skipped and absent or null optionals stay
// empty; array bodies are matched by position. Free-form members such as holder and params keep
// their JSON value and are compared as compact text.
TEST(RequestBodies, ObjectFormSkipsUndeclaredMembersAndTakesDefaults) {
    auto mount = rediru::decode_mount_request(
        R"({"x":{"deep":[1,{"y":null}]},"path":"/w/repo","sourceKind":null,"x":[]})");
    ASSERT_TRUE(mount) << mount.error().text();
    EXPECT_EQ(mount->path, "/w/repo");
    EXPECT_FALSE(mount->sourceKind);

    // The later of two equal keys wins: b is 1, then 3, and holder prints with its keys sorted.
    // The ttlMs is 2^64-1, which neither a signed 64-bit integer nor a double can hold exactly.
    auto lease = rediru::decode_lease_request(
        R"({"mode":"not-a-mode","holder":{"b":1,"a":2,"b":3},"ttlMs":18446744073709551615,"fromRevision":"HEAD~1"})");
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->mode, "not-a-mode");
    EXPECT_EQ(fdn::json::to_compact(lease->holder), R"({"a":2,"b":3})");
    EXPECT_EQ(lease->ttlMs, 18446744073709551615ull);
    EXPECT_EQ(lease->fromRevision, "HEAD~1");
    EXPECT_FALSE(lease->fromSnapshotId);

    auto bare = rediru::decode_lease_request(R"({"mode":"shared-read","ttlMs":null})");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->holder.is_null());
    EXPECT_FALSE(bare->ttlMs);

    auto run = rediru::decode_run_request("{}");
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->params.is_null());
    EXPECT_FALSE(run->wallMs || run->idleMs || run->workspaceMountId || run->workspaceMode);

    auto rollback = rediru::decode_rollback_request(R"({"\u0074oRevision":"abc"})");
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->toRevision, "abc");

    auto merge = rediru::decode_merge_request(R"({"leaseIds":[],"foo":{"a":[1,2]}})");
    ASSERT_TRUE(merge);
    EXPECT_TRUE(merge->leaseIds.empty());

    // Text after the object's closing brace does not refuse the body.
    auto checkpoint = rediru::decode_checkpoint_request(R"({"graphCheckpointId":"g1"} trailing words)");
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->graphCheckpointId, "g1");
}

TEST(RequestBodies, ArrayFormFollowsDeclaredOrder) {
    auto mount = rediru::decode_mount_request(R"(["/w/repo"])");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->path, "/w/repo");

    // The null keeps idleMs's place so that "m1" lands in workspaceMountId; the missing fifth
    // element leaves workspaceMode empty.
    auto run = rediru::decode_run_request(R"([{"k":[1]},10,null,"m1"])");
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(fdn::json::to_compact(run->params), R"({"k":[1]})");
    EXPECT_EQ(run->wallMs, 10u);
    EXPECT_FALSE(run->idleMs);
    EXPECT_EQ(run->workspaceMountId, "m1");
    EXPECT_FALSE(run->workspaceMode);

    auto curation = rediru::decode_curation_request(R"([["a","b","a"]])");
    ASSERT_TRUE(curation);
    EXPECT_EQ(curation->appIds, (std::vector<std::string>{"a", "b", "a"}));

    EXPECT_TRUE(rediru::decode_rollback_request("[]"));
}
