/*
 * Exercises merging an archive into a store slot, and the rename helper that retries while a file
 * is held. The fixture packs the given members, hands the merge a new staging folder and deletes
 * that folder afterwards, while the data folder lives on through the test so that merges build on
 * each other. Plain slots are installed as a whole, whereas slots with a leading underscore gain
 * entries from several archives and report a conflict instead of overwriting.
 */
#include "packs/slot_merge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "packs/store_slots.hpp"
#include "support/archive_maker.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Member;
using test::write_archive;

using test::write_file;

struct SlotMerge : ::testing::Test {
    // Must stay the first member: data and archive are initialised from it, and members are
    // initialised in declaration order.
    fdn::test::TempDir tmp{"lw-merge"};
    fs::path data = tmp / "data";
    fs::path archive = tmp / "a.tar.zst";
    int run = 0;

    // Overwrites the one archive file on every call, so a test sees only the members it passed
    // last. The sha is handed to the merge as given, and slot_is_satisfied is later asked about
    // the same text.
    fdn::Result<SlotMergeOutcome> merge(std::string_view slot, const std::vector<Member>& members,
                                        const std::string& sha = "s1") {
        write_archive(archive, members);
        // Staging lies inside the store, next to the slots, and the counter gives each merge of a
        // test its own folder name.
        const fs::path staging = data / "store" / (".staging-" + std::to_string(++run));
        fs::create_directories(staging);
        auto out = merge_asset_into_slot(slot, {"a.tar.zst", sha, 9}, archive, staging, data);
        // Removed on failure as well, so whatever a test finds in the slot afterwards no longer
        // depends on staging.
        fs::remove_all(staging);
        return out;
    }
};

TEST_F(SlotMerge, PlainSlotInstallsOnceAndAppliesItsLinks) {
    // The plan's target ../base/lib is read from store/tools and so leads here.
    write_file(data / "store" / "base" / "lib" / "x", "x");
    auto first = merge("tools", {{"tools/", AE_IFDIR, "", 0755}, {"tools/bin", AE_IFREG, "b"},
                                 {"tools/link-plan.json", AE_IFREG, R"({"links":[{"at":"lib","target":"../base/lib"}]})"}});
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->slot_dir, data / "store" / "tools");
    EXPECT_TRUE(fs::exists(data / "store" / "tools" / "bin"));
    EXPECT_TRUE(fs::exists(data / "store" / "tools" / "lib" / "x"));
    EXPECT_TRUE(slot_is_satisfied(data, "tools", "s1"));
    // An interrupted plan is applied again by the next merge; an existing folder is not replaced.
    fs::remove(data / "store" / "tools" / "lib");
    EXPECT_FALSE(slot_is_satisfied(data, "tools", "s1"));
    auto again = merge("tools", {{"tools/other", AE_IFREG, "o"}});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(fs::exists(data / "store" / "tools" / "other"));
    EXPECT_TRUE(slot_is_satisfied(data, "tools", "s1"));
}

TEST_F(SlotMerge, MergedSlotAddsKeepsRestoresAndReportsConflicts) {
    auto first = merge("_tools", {{"a", AE_IFREG, "A"}, {"d/", AE_IFDIR, ""}, {"d/x", AE_IFREG, "X"}, {"d/y", AE_IFREG, "Y"}});
    ASSERT_TRUE(first) << first.error().message();
    // Entries are counted at the top level: a is one, and d is one together with x and y.
    EXPECT_EQ(first->entries_added, 2u);
    EXPECT_EQ(first->entries_kept, 0u);
    EXPECT_TRUE(slot_is_satisfied(data, "_tools", "s1"));

    fs::remove(data / "store" / "_tools" / "d" / "y");  // restored by the next merge
    auto second = merge("_tools", {{"a", AE_IFREG, "A"}, {"d/x", AE_IFREG, "X"}, {"d/y", AE_IFREG, "Y"}, {"b", AE_IFREG, "B"}},
                        "s2");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->entries_added, 1u);
    EXPECT_EQ(second->entries_kept, 1u);  // d counts as neither
    // One record for s1 and one for s2.
    EXPECT_EQ(read_slot_provenance(data, "_tools")->merged.size(), 2u);

    write_file(data / "store" / "_tools" / "d" / "extra", "E");
    fs::create_directory_symlink("d", data / "store" / "_tools" / "l");
    write_file(data / "store" / "_tools" / "f" / "in", "dir");
    // Four entries clash here: a by content, d by its contents, l because a link is in the way and
    // f because a folder is. The message spells out the first and counts the other three, while n
    // has no counterpart and is added.
    auto conflict = merge("_tools", {{"a", AE_IFREG, "Z"}, {"d/x", AE_IFREG, "X"}, {"l", AE_IFREG, "L"},
                                     {"f", AE_IFREG, "F"}, {"n", AE_IFREG, "N"}},
                          "s3");
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message(),
              "store slot _tools conflicts with the verified archive a.tar.zst and is not certified: a: existing file "
              "(1 bytes) differs from the verified archive (1 bytes) (and 3 more). Nothing was overwritten; 1 entries "
              "were added, 0 kept");
    // The failed merge left no record, although n stays in the slot.
    EXPECT_EQ(read_slot_provenance(data, "_tools")->merged.size(), 2u);
    EXPECT_TRUE(fs::exists(data / "store" / "_tools" / "n"));

    struct Case {
        std::vector<Member> members;
        const char* first_conflict;
    };
    const Case cases[] = {
        {{{"d/x", AE_IFREG, "X"}, {"d/y", AE_IFREG, "Y"}}, "d: existing entry has extra which the verified archive does not carry"},
        {{{"l/", AE_IFDIR, ""}, {"l/q", AE_IFREG, "q"}}, "l: existing entry is a link but the verified archive carries a dir"},
        {{{"f", AE_IFREG, "F"}}, "f: existing entry is a directory but the verified archive carries a file"},
        {{{"a/", AE_IFDIR, ""}, {"a/q", AE_IFREG, "q"}}, "a: existing entry is a file but the verified archive carries a dir"},
    };
    // Without extra, the changed x is the only thing left that can make d conflict.
    fs::remove(data / "store" / "_tools" / "d" / "extra");
    write_file(data / "store" / "_tools" / "d" / "x", "changed");
    const std::string d_text = "d/x: existing file differs from the verified archive";
    auto changed = merge("_tools", {{"d/x", AE_IFREG, "X"}, {"d/y", AE_IFREG, "Y"}}, "s4");
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().message().find(d_text), std::string::npos) << changed.error().message();
    // d now differs both by x and by extra, and the first row below expects extra to be the one
    // named.
    write_file(data / "store" / "_tools" / "d" / "extra", "E");
    for (const Case& c : cases) {
        auto r = merge("_tools", c.members, "s5");
        ASSERT_FALSE(r);
        const std::string prefix = "store slot _tools conflicts with the verified archive a.tar.zst and is not certified: ";
        EXPECT_TRUE(r.error().message().starts_with(prefix + c.first_conflict)) << r.error().message();
    }
    // A link inside an existing entry ends the merge with the scan's own error, not with the
    // conflict message used above.
    fs::create_directory_symlink("..", data / "store" / "_tools" / "d" / "up");
    auto linked = merge("_tools", {{"d/x", AE_IFREG, "X"}}, "s6");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().message().starts_with("store entry contains a link, which is not content addressed: "));
    auto archived_link = merge("_other", {{"k", AE_IFLNK, "."}}, "s7");
    ASSERT_FALSE(archived_link);
    EXPECT_EQ(archived_link.error().message(), "archive entry is a link, which is not content addressed: k");
}

TEST_F(SlotMerge, SharedSlotFansOut) {
    // In _shared an entry sits two levels down, so the file ab/abcd and the folder cd/cdef count
    // as one each.
    auto r = merge("_shared", {{"ab/abcd", AE_IFREG, "1"}, {"cd/cdef/", AE_IFDIR, ""}, {"cd/cdef/f", AE_IFREG, "2"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->entries_added, 2u);
    EXPECT_TRUE(fs::exists(data / "store" / "_shared" / "cd" / "cdef" / "f"));
}

TEST(RenameWithRetry, WaitsWhileHeld) {
    fdn::test::TempDir tmp("lw-rename");
    std::ofstream(tmp / "a") << "a";
    struct Case {
        int held_times;
        int err;
        bool ok;
        std::chrono::milliseconds min_wait;
    };
    // The minimum waits fit pauses of 50, 100, 200 and 400 ms: three failures cost 350 ms, and
    // giving up after five tries costs 750 ms. EXDEV is not a busy file, so it must fail on the
    // first try without waiting.
    const Case cases[] = {{3, EBUSY, true, 350ms}, {9, ETXTBSY, false, 750ms}, {1, EXDEV, false, 0ms}};
    for (const Case& c : cases) {
        int calls = 0;
        // Returns an error number for the first held_times calls, then 0 to let the real rename
        // run. It captures locals by reference, so it has to be cleared before the loop body ends.
        set_rename_fault_for_tests([&](const fs::path&, const fs::path&) { return ++calls <= c.held_times ? c.err : 0; });
        const auto start = std::chrono::steady_clock::now();
        auto r = rename_with_retry(tmp / "a", tmp / "b");
        const auto waited = std::chrono::steady_clock::now() - start;
        set_rename_fault_for_tests({});
        EXPECT_EQ(r.has_value(), c.ok) << c.err;
        EXPECT_GE(waited, c.min_wait) << c.err;
        // Puts the file back, because the next row renames a again.
        if (c.ok) fs::rename(tmp / "b", tmp / "a");
        else EXPECT_EQ(calls, c.err == EXDEV ? 1 : 5);
    }
}

}  // namespace
}  // namespace lwcore
