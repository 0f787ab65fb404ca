/*
 * Checks how slot folders are turned into entries with counts and digests, and how those entries
 * are later compared with the disk. One slot is scanned, then damaged step by step, so the order
 * of the checks matters: each later expectation builds on the files left by the earlier ones. A
 * second test covers byte comparison of files and the parsing of three-part release versions.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/crypto.hpp"
#include "packs/slot_entries.hpp"
#include "support/shell_sandbox.hpp"
#include "support/temp_dir.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

using test::write_file;

// Builds the bytes that a folder digest covers for one file: path, NUL, size as eight
// little-endian bytes, NUL, content. For "a/x" and "hi" that is 3 + 1 + 8 + 1 + 2 = 15 bytes. The
// NULs are built by count because appending the literal "\0" would add nothing.
std::string framed(const std::string& path, const std::string& content) {
    std::string out = path + std::string(1, '\0');
    for (int i = 0; i < 8; ++i) out += static_cast<char>((content.size() >> (8 * i)) & 0xff);
    return out + std::string(1, '\0') + content;
}

TEST(SlotEntries, ScanDigestsAndChecks) {
    fdn::test::TempDir tmp("lw-slot");
    const fs::path slot = tmp / "slot";
    write_file(slot / "d" / "b.txt", "yo");
    write_file(slot / "d" / "a" / "x", "hi");
    write_file(slot / "f.bin", "content");
    fs::create_directories(slot / "empty");
    std::vector<SlotEntry> entries;
    ASSERT_TRUE(scan_slot_entries(slot, "", 1, entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "d");
    EXPECT_EQ(entries[0].kind, "dir");
    EXPECT_EQ(entries[0].files, 2u);
    EXPECT_EQ(entries[0].bytes, 4u);
    EXPECT_EQ(entries[0].sha256, fdn::sha256_hex(framed("a/x", "hi") + framed("b.txt", "yo")));
    EXPECT_EQ(entries[1].path, "empty");
    EXPECT_EQ(entries[1].sha256, fdn::sha256_hex(""));
    EXPECT_EQ(entries[2].path, "f.bin");
    EXPECT_EQ(entries[2].kind, "file");
    EXPECT_EQ(entries[2].sha256, fdn::sha256_hex("content"));
    EXPECT_TRUE(unmaterialised_entries(slot, entries).empty());

    // d now holds 5 bytes where its entry recorded 4.
    write_file(slot / "d" / "a" / "x", "hii");
    fs::remove(slot / "f.bin");
    auto bad = entries;
    bad.push_back({"../x", "file", 1, 1, ""});
    bad.push_back({"d", "other", 0, 0, ""});
    // The result follows the input order and keeps repeats: d is listed for its changed size and
    // again for the added row. The untouched empty folder is not reported.
    EXPECT_EQ(unmaterialised_entries(slot, bad), (std::vector<std::string>{"d", "f.bin", "../x", "d"}));

    // A fan-out slot: entries one level down.
    write_file(tmp / "shared" / "ab" / "abc" / "f", "1");
    entries.clear();
    // With depth 2 the entry is ab/abc, and ab only groups entries. That is why a file directly at
    // the first level is an error below.
    ASSERT_TRUE(scan_slot_entries(tmp / "shared", "", 2, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "ab/abc");
    write_file(tmp / "shared" / "loose", "1");
    auto loose = scan_slot_entries(tmp / "shared", "", 2, entries);
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error().message(), "archive entry loose is a file where a fan-out directory was expected");

    fs::create_directory_symlink("d", slot / "link");
    auto linked = scan_slot_entries(slot, "", 1, entries);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "archive entry is a link, which is not content addressed: link");
    // Following this link would lead back to the slot and into d again without end.
    fs::create_directory_symlink("..", slot / "d" / "up");
    EntryFiles files;
    auto inner = list_entry_files(slot / "d", "", files);
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().message(),
              "store entry contains a link, which is not content addressed: " + (slot / "d" / "up").string());
}

TEST(SlotEntries, SameContentAndVersions) {
    fdn::test::TempDir tmp("lw-same");
    write_file(tmp / "a", std::string(300'000, 'a'));
    write_file(tmp / "b", std::string(300'000, 'a'));
    // Same size as a and different only in the last byte, so the comparison has to read to the end
    // to tell them apart.
    write_file(tmp / "c", std::string(299'999, 'a') + "b");
    write_file(tmp / "d", "short");
    EXPECT_TRUE(same_file_content(tmp / "a", tmp / "b").value());
    EXPECT_FALSE(same_file_content(tmp / "a", tmp / "c").value());
    EXPECT_FALSE(same_file_content(tmp / "a", tmp / "d").value());
    // A missing file gives an error rather than the value false, hence no value() here.
    EXPECT_FALSE(same_file_content(tmp / "a", tmp / "none"));

    struct Case {
        const char* text;
        std::optional<std::array<std::uint64_t, 3>> version;
    };
    // Leading zeros and a suffix after the third number are accepted. 18446744073709551615 is the
    // largest 64-bit value, so the next number up must be refused rather than wrap to 0.
    const Case cases[] = {
        {"1.2.3", std::array<std::uint64_t, 3>{1, 2, 3}},
        {"01.002.3-beta.1", std::array<std::uint64_t, 3>{1, 2, 3}},
        {"1.2.3+build", std::array<std::uint64_t, 3>{1, 2, 3}},
        {"18446744073709551615.0.0", std::array<std::uint64_t, 3>{18446744073709551615u, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2.+3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_release_version(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace lwcore
