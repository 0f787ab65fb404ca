/*
 * Runs unpack_archive end to end on archives built inside temporary folders, mostly from Member
 * rows through write_archive, once by the system's tar and once from plain junk text. A call
 * yields either the folder that holds the content or an error whose message the tests compare by
 * prefix or in full. The two table-driven tests build a fresh TempDir for each row, so what one
 * row leaves on disk cannot change the outcome of another.
 */
#include "transfer/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_maker.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
using test::Member;
using test::write_archive;

TEST(PackUnpack, KeepsModesTimesAndInternalLinks) {
    fdn::test::TempDir tmp("lw-unpack");
    write_archive(tmp / "a.tar.zst", {{"p/", AE_IFDIR, "", 0755},
                                      {"p/bin/", AE_IFDIR, "", 0750},
                                      {"p/bin/run", AE_IFREG, "#!/bin/sh\n", 04755},
                                      {"p/lib", AE_IFLNK, "bin"},
                                      {"p/later", AE_IFLNK, "future/file"},
                                      {"p/data", AE_IFREG, std::string(300'000, 'd'), 0600}});
    // Planted before the unpack to show that the target folder's earlier content is cleared, not
    // merged with the archive's.
    fs::create_directories(tmp / "unpacked" / "stale");
    auto top = unpack_archive(tmp / "a.tar.zst", tmp / "unpacked", "p");
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_EQ(*top, tmp / "unpacked" / "p");
    EXPECT_FALSE(fs::exists(tmp / "unpacked" / "stale"));
    struct stat st{};
    ASSERT_EQ(::stat((*top / "bin" / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // setuid dropped
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    // Creating run inside bin moves the folder's own modification time, so the recorded time
    // survives only if it is applied after the folder's content is in.
    ASSERT_EQ(::stat((*top / "bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    EXPECT_EQ(fs::file_size(*top / "data"), 300'000u);
    EXPECT_EQ(fs::read_symlink(*top / "lib"), "bin");
    // exists follows the link, so lib/run is found only if lib really resolves to the bin beside
    // it.
    EXPECT_TRUE(fs::exists(*top / "lib" / "run"));
    // The target future/file is never created, so exists would be false here; is_symlink looks at
    // the link itself.
    EXPECT_TRUE(fs::is_symlink(*top / "later"));
    // Without the named top folder the unpack folder holds the content.
    auto flat = unpack_archive(tmp / "a.tar.zst", tmp / "unpacked", "other");
    ASSERT_TRUE(flat);
    // The archive's one top folder is p, so asking for "other" yields the unpack folder itself,
    // with p still below it.
    EXPECT_EQ(*flat, tmp / "unpacked");
}

TEST(PackUnpack, ArchivesMadeByTar) {
    fdn::test::TempDir tmp("lw-unpack-tar");
    const fs::path src = tmp / "src" / "p";
    fs::create_directories(src / "bin");
    std::ofstream(src / "bin" / "run") << "#!/bin/sh\n";
    fs::permissions(src / "bin" / "run", fs::perms(0750));
    fs::create_directory_symlink("bin", src / "tools");
    // 400 days back, so a file that merely got the time of unpacking could not pass the comparison
    // below.
    const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // Must come after the write above, which would otherwise set the time to now again.
    fs::last_write_time(src / "bin" / "run", when);
    // Sparse members: data after a hole, and a file that ends in one.
    {
        std::ofstream holes(src / "holes", std::ios::binary);
        // Seeks to 1,048,576 without writing, so the file becomes a hole followed by three bytes,
        // 1,048,579 in all. The enclosing block closes the stream before tar reads the file.
        holes.seekp(1 << 20);
        holes << "end";
    }
    // The unnamed stream closes at the end of the statement, so the five bytes are on disk before
    // resize_file extends the file to 3,145,728 bytes.
    std::ofstream(src / "tail", std::ios::binary) << "start";
    fs::resize_file(src / "tail", 3 << 20);
    // With -C the member names start at p/ instead of carrying the temporary path, which is what
    // lets "p" match as the top folder.
    const std::string cmd = "tar --zstd --sparse -cf '" + (tmp / "p.tar.zst").string() + "' -C '" + (tmp / "src").string() + "' p";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto top = unpack_archive(tmp / "p.tar.zst", tmp / "unpacked", "p");
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_EQ(fs::status(*top / "bin" / "run").permissions(), fs::perms(0750));
    // The cast cuts toward zero, so a difference below one second either way counts as 0 and a
    // lost fraction of a second is accepted.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(*top / "bin" / "run") - when).count(), 0);
    EXPECT_EQ(fs::read_symlink(*top / "tools"), "bin");
    // Holes read back as zero bytes, so comparing the whole text also proves that the data after
    // the hole sits at its right offset.
    EXPECT_EQ(test::read_text(*top / "holes"), test::read_text(src / "holes"));
    EXPECT_EQ(fs::file_size(*top / "tail"), 3u << 20);
    EXPECT_EQ(test::read_text(*top / "tail"), test::read_text(src / "tail"));
}

// Members land where they name, relative to their folder: a later member replaces what an earlier
// one left there, hard links join files inside the tree, and folders get their recorded modes only
// once their content is in.
TEST(PackUnpack, MembersReplaceEarlierOnesAndLinkInside) {
    std::string deep;
    // Builds d0/d1/.../d39/, 40 nested folders. Two files go in at the bottom, so the deep path
    // has to be reached a second time.
    for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i) + "/";
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::string refusal;  // empty: unpacked, then checked
        // Refusal rows leave this empty, and calling an empty std::function throws, so it may run
        // only in the unpacked branch.
        std::function<void(const fs::path& root)> check;
    };
    // A true fifth value turns a row's third value from content into a hard link target: {"h",
    // AE_IFREG, "a", 0644, true} joins h to a. In the row with l/a, d/a does exist and l points to
    // d, yet the target counts as missing because the lookup does not go through links.
    const Case cases[] = {
        {"a later file wins", {{"a", AE_IFREG, "1"}, {"a", AE_IFREG, "22"}}, "",
         [](const fs::path& r) { EXPECT_EQ(test::read_text(r / "a"), "22"); }},
        {"a file replaces a link", {{"l", AE_IFLNK, "x"}, {"l", AE_IFREG, "f"}}, "",
         [](const fs::path& r) {
             // Checked apart from the text, since writing through the link into x would make l
             // read as "f" too.
             EXPECT_FALSE(fs::is_symlink(r / "l"));
             EXPECT_EQ(test::read_text(r / "l"), "f");
         }},
        {"a folder replaces a file", {{"d", AE_IFREG, "f"}, {"d/", AE_IFDIR, ""}, {"d/x", AE_IFREG, "x"}}, "",
         [](const fs::path& r) { EXPECT_EQ(test::read_text(r / "d" / "x"), "x"); }},
        {"a file replaces an empty folder", {{"d/", AE_IFDIR, ""}, {"d", AE_IFREG, "f"}}, "",
         [](const fs::path& r) { EXPECT_EQ(test::read_text(r / "d"), "f"); }},
        {"a folder with content stays", {{"d/x", AE_IFREG, "x"}, {"d", AE_IFREG, "f"}}, "unpack failed: cannot replace d: ", {}},
        {"hard link inside", {{"a", AE_IFREG, "1"}, {"h", AE_IFREG, "a", 0644, true}}, "",
         [](const fs::path& r) { EXPECT_TRUE(fs::equivalent(r / "a", r / "h")); }},
        {"hard link to nothing", {{"h", AE_IFREG, "nope", 0644, true}}, "unpack failed: hard link target nope does not exist", {}},
        {"hard link through a link",
         {{"d/a", AE_IFREG, "1"}, {"l", AE_IFLNK, "d"}, {"h", AE_IFREG, "l/a", 0644, true}},
         "unpack failed: hard link target l/a does not exist", {}},
        {"folders made on the way, dots and doubled slashes skipped", {{"./x//y/./z", AE_IFREG, "z"}}, "",
         [](const fs::path& r) { EXPECT_EQ(test::read_text(r / "x" / "y" / "z"), "z"); }},
        {"a read-only folder is filled first", {{"ro/", AE_IFDIR, "", 0555}, {"ro/f", AE_IFREG, "f", 0444}}, "",
         [](const fs::path& r) {
             // Mode 0555 denies new entries to an ordinary user, so ro/f could not be created if
             // the folder's mode were applied first.
             EXPECT_EQ(fs::status(r / "ro").permissions(), fs::perms(0555));
             EXPECT_EQ(test::read_text(r / "ro" / "f"), "f");
         }},
        {"deeper than the folders kept open", {{deep + "f", AE_IFREG, "f"}, {deep + "g", AE_IFREG, "g"}}, "",
         [&](const fs::path& r) { EXPECT_EQ(test::read_text(r / deep / "g"), "g"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fdn::test::TempDir tmp("lw-members");
        write_archive(tmp / "a.tar.zst", c.members);
        auto r = unpack_archive(tmp / "a.tar.zst", tmp / "unpacked", "p");
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r);
            // Only the start is compared, because a message such as "cannot replace d: " goes on
            // with a cause.
            EXPECT_TRUE(r.error().message().starts_with(c.refusal)) << r.error().message();
        } else {
            ASSERT_TRUE(r) << r.error().message();
            c.check(*r);
        }
        std::error_code ec;
        // Gives the owner write access to ro again so that its content can be deleted with the
        // temporary folder. Rows without ro fail here, and ec absorbs that.
        fs::permissions(tmp / "unpacked" / "ro", fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

TEST(PackUnpack, RefusesHostileArchives) {
    struct Case {
        const char* name;
        std::vector<Member> members;
        bool refused = true;  // else defused: unpacked, with nothing outside
        std::string error = {};  // the refusal's whole text, where the row checks it
    };
    // The link chain needs following, not just reading. From x/y, u points to ../.., the root, so
    // e's target u/x/y/u/.. goes root, x/y, root and then one above it, although its text alone
    // seems to stay inside. In "write through link" the link that is refused on its own gives way
    // to a later member that needs l as a folder, so the unpack succeeds.
    const Case cases[] = {
        {"absolute", {{"/ABS/evil", AE_IFREG, "x"}}},
        {"dotdot", {{"a/../../evil", AE_IFREG, "x"}}, true,
         "unpack failed: archive entry leads outside the archive: a/../../evil"},
        {"empty name", {{"", AE_IFREG, "x"}}, true, R"(unpack failed: archive entry leads outside the archive: "")"},
        {"link out", {{"l", AE_IFLNK, "../outside"}}},
        {"absolute link", {{"l", AE_IFLNK, "/etc"}}},
        {"link chain out", {{"x/", AE_IFDIR, ""}, {"x/y/", AE_IFDIR, ""}, {"x/y/u", AE_IFLNK, "../.."},
                            {"x/y/e", AE_IFLNK, "u/x/y/u/.."}}},
        {"write through link", {{"l", AE_IFLNK, "../outside"}, {"l/evil", AE_IFREG, "x"}}, false},
        {"hard link out", {{"h", AE_IFREG, "../outside/keep", 0644, true}}},
        {"fifo", {{"f", AE_IFIFO, ""}}},
        {"device", {{"d", AE_IFCHR, ""}}},
        {"dangling climbs", {{"l", AE_IFLNK, "missing/../../.."}}},
    };
    for (const Case& c : cases) {
        fdn::test::TempDir tmp("lw-hostile");
        // A sibling of unpacked, so ../outside taken from the unpack root lands exactly here.
        fs::create_directories(tmp / "outside");
        std::ofstream(tmp / "outside" / "keep") << "keep";
        write_archive(tmp / "a.tar.zst", c.members);
        auto r = unpack_archive(tmp / "a.tar.zst", tmp / "unpacked", "p");
        if (c.refused) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().message().starts_with("unpack failed: ")) << c.name << ": " << r.error().message();
            if (!c.error.empty()) {
                EXPECT_EQ(r.error().message(), c.error) << c.name;
            }
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_FALSE(fs::is_symlink(tmp / "unpacked" / "l")) << c.name;
        }
        EXPECT_FALSE(fs::exists("/ABS"));
        std::vector<std::string> outside;
        for (const auto& e : fs::directory_iterator(tmp / "outside")) outside.push_back(e.path().filename());
        // Keep must be the sole entry: an added file would show up as a second name, a deleted one
        // as an empty list.
        EXPECT_EQ(outside, std::vector<std::string>{"keep"}) << c.name;
        // a/../../evil taken from the unpack folder resolves to this path.
        EXPECT_FALSE(fs::exists(tmp / "evil")) << c.name;
    }
}

TEST(PackUnpack, OpenAndDecodeFailures) {
    fdn::test::TempDir tmp("lw-unpack-bad");
    auto missing = unpack_archive(tmp / "none.tar.zst", tmp / "u", "p");
    ASSERT_FALSE(missing);
    // A file that cannot be opened has its own prefix, distinct from the "unpack failed: " that
    // content which does not decode gets below.
    EXPECT_TRUE(missing.error().message().starts_with("cannot reopen archive: "));
    std::ofstream(tmp / "junk.tar.zst") << "not zstd at all";
    auto junk = unpack_archive(tmp / "junk.tar.zst", tmp / "u", "p");
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().message().starts_with("unpack failed: ")) << junk.error().message();
}

}  // namespace
}  // namespace lwcore
