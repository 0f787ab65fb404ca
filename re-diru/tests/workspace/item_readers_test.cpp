// The workspace's readers of git output and of lease records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/git.hpp"
#include "workspace/records.hpp"
#include "support/json_replies.hpp"

using fdn::json::Object;
using fdn::json::Value;
using rediru::testing::obj;

TEST(GitOutput, DiffEntriesSplitAtTheFirstTab) {
    // Only the first tab splits a line, so the rename's second tab stays inside its path. The line
    // without a tab and the empty line give no entry, and the space after "new.txt" is dropped.
    auto entries = rediru::collect_diff_entries("M\tsrc/x.txt\nno tab here\n\nA\tnew.txt \nR100\told.txt\tnew name.txt\n");
    std::vector<Value> expected{obj({{"path", "src/x.txt"}, {"status", "M"}}),
                                obj({{"path", "new.txt"}, {"status", "A"}}),
                                obj({{"path", "old.txt\tnew name.txt"}, {"status", "R100"}})};
    EXPECT_EQ(entries, expected);
}

TEST(LeaseRecords, AStoredLeaseWithoutStateIsActive) { EXPECT_EQ(rediru::default_lease_state(), "active"); }
