// The swap of a pack tree at each of its end points, with renames failing where the system could
// refuse them (a held file, an I/O error), through the store's rename seam.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "foundation/json.hpp"
#include "packs/pack_swap.hpp"
#include "packs/slot_merge.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// An empty stamp leaves out the stamp file, which makes a tree that does not count as installed.
// The content file is written in either case, so the folder always exists.
void make_tree(const fs::path& dir, const std::string& stamp) {
    write_file(dir / "content.txt", "tree " + stamp);
    if (!stamp.empty()) write_file(dir / ".pack-version", stamp);
}

std::string stamp_of(const fs::path& dir) {
    return fs::exists(dir / ".pack-version") ? read_file(dir / ".pack-version") : std::string("(none)");
}

// Entries of the packs folder by name, each with its stamp ("-" for a file).
std::string listing(const fs::path& packs) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(packs)) {
        // Names the cases plant themselves, ending in 1-5 or 2-7, stay whole, so a planted backup
        // can be told from one the swap has just made.
        std::string name = e.path().filename().string();
        // Fresh suffixes vary: keep the kind of the name.
        for (const char* kind : {".previous-x-", ".failed-x-"})
            if (name.starts_with(kind) && name != std::string(kind) + "1-5" && name != std::string(kind) + "2-7")
                name = std::string(kind) + "*";
        names.push_back(name + "=" + (e.is_directory() ? stamp_of(e.path()) : "-"));
    }
    // Directory iteration has no fixed order, so the names are sorted to give one comparable line.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

struct Fault {
    // The rename whose source name starts with `from` and target name with `to` fails with `err`,
    // `times` times (0: always).
    std::string from, to;
    // The errno value handed to the caller in place of the rename. It applies to each matching
    // rename until the hook is replaced or cleared.
    int err = 0;
};

// Runs swaps of one pack, "x", with the temp folder itself as the packs folder. The live and the
// incoming tree are siblings there, as are the backups, so a full listing of the folder shows
// everything a swap left behind.
class PackSwap : public ::testing::Test {
protected:
    // The hook outlives the fixture. Clearing it here covers a test that stops at a failed ASSERT
    // before its own reset, so no fault reaches the next test.
    void TearDown() override { set_rename_fault_for_tests({}); }
    void inject(std::vector<Fault> faults) {
        // The faults are captured by value because the hook is called after inject has returned.
        // The first match decides, and 0 lets the real rename go ahead.
        set_rename_fault_for_tests([faults](const fs::path& s, const fs::path& t) {
            for (const auto& f : faults)
                if (s.filename().string().starts_with(f.from) && t.filename().string().starts_with(f.to)) return f.err;
            return 0;
        });
    }
    fs::path packs() const { return root_.path(); }
    fs::path live() const { return packs() / "x"; }
    fs::path incoming() const { return packs() / ".incoming-x-1"; }
    SwapResult swap() { return swap_pack_tree(packs(), "x", incoming(), live()); }

    fdn::test::TempDir root_{"lw-swap"};
};

TEST_F(PackSwap, EndPointsLeaveTheTreesTheyShould) {
    using K = SwapResult::Kind;
    // The numbers are the Linux errno values of EBUSY and EIO, so these texts are tied to that
    // platform.
    const std::string busy = "Device or resource busy (os error 16)";
    const std::string eio = "Input/output error (os error 5)";
    struct Case {
        const char* name;
        // A function and not a ready tree, because the trees can be made only after the loop has
        // emptied the folder.
        std::function<void()> setup;
        std::vector<Fault> faults;
        // swapped means the new tree is live. In the held_back cases a rename met EBUSY and both
        // trees are back where they were, so the swap can be tried again. failed covers the rest,
        // whether or not the old tree is still live.
        K kind;
        // The whole text, or its start when it ends with "*".
        std::string text;
        std::string after;
    };
    // A swap moves x to a fresh .previous-x- name, moves the incoming tree to x, checks it there
    // and drops the backup. If the second move fails, the backup goes back to x; if that fails as
    // well, the backup stays and .recover-x.json is left to name it. A live tree without a stamp
    // is first set aside as .failed-x-, and a single backup is restored in its place. With two
    // backups and no record nothing is moved, as either could be the good one.
    const Case cases[] = {
        {"first install", [&] { make_tree(incoming(), "2.0.0"); }, {}, K::swapped, "", "x=2.0.0"},
        {"upgrade", [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), "2.0.0"); }, {}, K::swapped, "", "x=2.0.0"},
        {"live tree held",
         [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), "2.0.0"); },
         {{"x", ".previous-x-", EBUSY}}, K::held_back, "cannot move previous pack aside: " + busy,
         ".incoming-x-1=2.0.0 x=1.0.0"},
        {"new tree held, rolled back",
         [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), "2.0.0"); },
         {{".incoming-x-", "x", EBUSY}}, K::held_back, "cannot move new pack into place: " + busy,
         ".incoming-x-1=2.0.0 x=1.0.0"},
        {"swap-in and rollback fail",
         [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), "2.0.0"); },
         {{".incoming-x-", "x", EIO}, {".previous-x-", "x", EIO}}, K::failed,
         "cannot install pack: " + eio + "; rollback also failed (" + eio + "). The previous pack is intact at *",
         ".incoming-x-1=2.0.0 .previous-x-*=1.0.0 .recover-x.json=-"},
        {"unusable live tree set aside, only backup restored, then swapped",
         [&] { make_tree(live(), ""); make_tree(packs() / ".previous-x-1-5", "1.0.0"); make_tree(incoming(), "2.0.0"); },
         {}, K::swapped, "", ".failed-x-*=(none) x=2.0.0"},
        {"two backups and no record",
         [&] { make_tree(packs() / ".previous-x-1-5", "1.0.0"); make_tree(packs() / ".previous-x-2-7", "1.1.0"); make_tree(incoming(), "2.0.0"); },
         {}, K::failed,
         "pack x: 2 previous trees exist (.previous-x-1-5=1.0.0, .previous-x-2-7=1.1.0) and no recovery record names the "
         "last good one; refusing to restore by guess. Remove or rename the trees that are not the last working pack",
         ".incoming-x-1=2.0.0 .previous-x-1-5=1.0.0 .previous-x-2-7=1.1.0"},
        {"two backups, the record names one",
         [&] {
             make_tree(packs() / ".previous-x-1-5", "1.0.0");
             make_tree(packs() / ".previous-x-2-7", "1.1.0");
             make_tree(incoming(), "2.0.0");
             // The record picks 1.1.0 out of the two backups. That tree becomes live, is replaced
             // by 2.0.0 and is then dropped as the swap's own backup, which is why only 1.0.0 is
             // left in the listing. The record is used up too.
             write_recovery_record(packs(), {"x", (packs() / ".previous-x-2-7").string(), std::nullopt, "d", "t"});
         },
         {}, K::swapped, "", ".previous-x-1-5=1.0.0 x=2.0.0"},
        {"new tree without stamp", [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), ""); }, {}, K::failed,
         "cannot install pack: " + (root_ / ".incoming-x-1").string() + " has no .pack-version stamp",
         ".incoming-x-1=(none) x=1.0.0"},
        {"new tree unusable after the swap, moved back",
         [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), "2.0.0"); write_file(incoming() / ".pack-incomplete", "half"); },
         {}, K::failed, "cannot install pack: marked incomplete: half after the swap", ".incoming-x-1=2.0.0 x=1.0.0"},
        {"new tree unusable and stuck",
         [&] { make_tree(live(), "1.0.0"); make_tree(incoming(), "2.0.0"); write_file(incoming() / ".pack-incomplete", "half"); },
         {{"x", ".incoming-x-", EIO}}, K::failed,
         "cannot install pack: marked incomplete: half after the swap; the new tree could not be moved back out of " +
             (root_ / "x").string() + " (" + eio + ") and is marked incomplete, not installed; the previous pack is intact at *",
         ".previous-x-*=1.0.0 .recover-x.json=- x=2.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one folder, so whatever the last one left, backups and records included,
        // has to go first.
        for (const auto& e : fs::directory_iterator(packs())) fs::remove_all(e.path());
        c.setup();
        // Armed only after the setup, so that the faults meet the swap's renames and not those of
        // the setup.
        inject(c.faults);
        testing::internal::CaptureStderr();
        const auto r = swap();
        (void)testing::internal::GetCapturedStderr();
        // Cleared at once so that the next case can prepare its trees without faults.
        set_rename_fault_for_tests({});
        EXPECT_EQ(r.kind, c.kind) << r.text;
        // Texts that end in a backup path carry a fresh suffix, so only the part before the star
        // is compared.
        if (c.text.ends_with("*")) EXPECT_TRUE(r.text.starts_with(c.text.substr(0, c.text.size() - 1))) << r.text;
        else EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(listing(packs()), c.after);
    }
}

// What a failed swap leaves is repaired by the next one: the record's backup comes back first.
TEST_F(PackSwap, TheNextSwapRestoresFromTheRecord) {
    make_tree(live(), "1.0.0");
    make_tree(incoming(), "2.0.0");
    // Failing both the move into place and the way back leaves no live tree, only a backup and the
    // record that names it.
    inject({{".incoming-x-", "x", EIO}, {".previous-x-", "x", EIO}});
    ASSERT_EQ(swap().kind, SwapResult::Kind::failed);
    set_rename_fault_for_tests({});
    ASSERT_FALSE(fs::exists(live()));
    auto record = read_recovery_record(read_file(recovery_record_path(packs(), "x")));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->previous && record->previous->find(".previous-x-") != std::string::npos);
    // The restore is reported on stderr, so the output is captured to check that it names the same
    // backup as the record.
    testing::internal::CaptureStderr();
    auto repaired = repair_pack_tree(packs(), "x", live());
    const std::string log = testing::internal::GetCapturedStderr();
    // swapped is also the result of a repair that only brought the old tree back; no new version
    // is installed at this point.
    EXPECT_EQ(repaired.kind, SwapResult::Kind::swapped);
    EXPECT_EQ(stamp_of(live()), "1.0.0");
    EXPECT_NE(log.find("pack x: previous pack restored from " + *record->previous), std::string::npos) << log;
    // The repair removes the record but keeps the incoming tree, so the swap that follows can
    // still install 2.0.0.
    EXPECT_EQ(listing(packs()), ".incoming-x-1=2.0.0 x=1.0.0");
    EXPECT_EQ(swap().kind, SwapResult::Kind::swapped);
    EXPECT_EQ(listing(packs()), "x=2.0.0");
}

TEST(PackSwapNames, BackupsOfAPack) {
    struct Case {
        const char* name;
        bool backup;
    };
    // After the pack name the text must end or go on with a dash, and nothing need follow the
    // dash. Without that rule ".previous-xy", a backup of pack xy, would be taken for one of x.
    const Case cases[] = {{".previous-x", true}, {".previous-x-old", true}, {".previous-x-1-5", true},
                          {".previous-xy", false}, {".previous-x-", true}, {".previous-", false}};
    for (const auto& c : cases) EXPECT_EQ(is_previous_tree_name(c.name, "x"), c.backup) << c.name;
}

}  // namespace
}  // namespace lwcore
