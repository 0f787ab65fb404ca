// The archive reader over real zip and tar files written here with libarchive's own writer.
#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <unistd.h>


#include <filesystem>
#include <string>
#include <vector>

#include "foundation/archive.hpp"
#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// One entry for write_archive. A non-empty link_target makes it a symbolic link even if folder is
// set, and with neither set it is a regular file. Only regular files get a size, so links and
// folders are listed with empty content.
struct Member {
    std::string name;
    std::string content;
    std::string link_target;  // set: a symbolic link
    bool folder = false;
};

// Writes `members` in order as a zip ("zip"), a plain tar ("tar") or a zstd-compressed tar ("tar.zst").
void write_archive(const std::string& path, const std::string& format, const std::vector<Member>& members) {
    // Format, options and filter are set while the writer is still new, because libarchive no
    // longer accepts them after the open. Any format name other than "zip" gives a tar.
    archive* a = archive_write_new();
    if (format == "zip") {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        // Names as raw bytes: this program runs in the C locale, which cannot translate them.
        archive_write_set_format_option(a, "pax", "hdrcharset", "BINARY");
        if (format == "tar.zst") archive_write_add_filter_zstd(a);
    }
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        if (!m.link_target.empty()) {
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, m.link_target.c_str());
            archive_entry_set_perm(e, 0777);
        } else if (m.folder) {
            archive_entry_set_filetype(e, AE_IFDIR);
            archive_entry_set_perm(e, 0755);
        } else {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            // The size has to be known before the header goes out, since a tar header holds it
            // ahead of the data.
            archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        }
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        // One call may take fewer bytes than offered, so the loop carries on from `done`. Empty
        // content skips it, and the check that n is positive keeps a failed write from looping
        // forever.
        for (std::size_t done = 0; done < m.content.size();) {
            la_ssize_t n = archive_write_data(a, m.content.data() + done, m.content.size() - done);
            ASSERT_GT(n, 0) << archive_error_string(a);
            done += static_cast<std::size_t>(n);
        }
        archive_entry_free(e);
    }
    // Closing writes the end of the archive, such as the zip central directory or the final tar
    // blocks, so it comes after the last member.
    archive_write_close(a);
    archive_write_free(a);
}

class Archive : public ::testing::Test {
protected:
    fdn::test::TempDir tmp_{"lw-archive-test"};
    // Initialised from tmp_, so it must stay declared below it: members are initialised in the
    // order of declaration.
    std::string dir_ = tmp_.path().string();
};

TEST_F(Archive, ListsAndReadsZipAndTarMembersAsStored) {
    // Covers a "./" prefix, a folder, a large file, an empty file whose name has the two UTF-8
    // bytes c3 a9, and a link. The index checks below rely on this order.
    const std::vector<Member> members = {
        {"./bundle.manifest.json", R"({"title":"x"})", "", false},
        {"workflow/", "", "", true},
        {"workflow/main.json", std::string(200000, 'w'), "", false},
        {"caf\xc3\xa9.txt", "", "", false},
        {"link", "", "workflow/main.json", false},
    };
    for (std::string format : {"zip", "tar", "tar.zst"}) {
        SCOPED_TRACE(format);
        const std::string path = dir_ + "/a." + format;
        write_archive(path, format, members);

        auto listed = fdn::list_archive(path);
        ASSERT_TRUE(listed) << listed.error().text;
        std::vector<std::string> names;
        for (const auto& e : *listed) names.push_back(e.name);
        // Expects the order of writing, with the folder's trailing slash and the raw name bytes
        // unchanged in all three formats.
        EXPECT_EQ(names, (std::vector<std::string>{"./bundle.manifest.json", "workflow/", "workflow/main.json",
                                                   "caf\xc3\xa9.txt", "link"}));
        EXPECT_EQ((*listed)[1].kind, fdn::ArchiveEntry::Kind::folder);
        EXPECT_EQ((*listed)[2].kind, fdn::ArchiveEntry::Kind::file);
        EXPECT_EQ((*listed)[4].kind, fdn::ArchiveEntry::Kind::symlink);

        // The limit equals the member's size, which shows that it is inclusive: 200000 bytes pass
        // here, while 199999 is refused further down.
        auto main = fdn::read_archive_entry(path, "workflow/main.json", 200000);
        // The result has two layers: the outer one is false when reading failed, the inner one
        // when the archive has no entry of that name.
        ASSERT_TRUE(main && *main) << (main ? "absent" : main.error().text);
        EXPECT_EQ(**main, std::string(200000, 'w'));
        // Names compare exactly: the "./" prefix is part of the name.
        EXPECT_FALSE(*fdn::read_archive_entry(path, "bundle.manifest.json", 100));
        EXPECT_EQ(**fdn::read_archive_entry(path, "./bundle.manifest.json", 100), R"({"title":"x"})");

        auto over = fdn::read_archive_entry(path, "workflow/main.json", 199999);
        // Content over the limit must come back as an error, not as a shortened string or as an
        // absent entry.
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().code, fdn::kArchiveEntryTooLarge);
        EXPECT_EQ(over.error().text, "entry workflow/main.json holds more than 199999 bytes");
    }
}

TEST_F(Archive, ReadersRefuseWhatIsNotAnArchive) {
    // Each case pairs a file with the exact error text expected from listing it. "cut.zip" has the
    // 4 signature bytes and 7 more, 11 in all, which is less than the 30 bytes of a zip local file
    // header.
    struct Case {
        std::string file;
        std::string content;  // written unless empty name
        std::string text;
    } cases[] = {
        {"missing.zip", "", "Failed to open '" + dir_ + "/missing.zip'"},
        {"plain.txt", "just some words that are no archive", "Unrecognized archive format"},
        {"cut.zip", std::string("PK\x03\x04", 4) + "garbage", "Truncated ZIP file header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir_ + "/" + c.file;
        // Empty content means that nothing is written, which is how missing.zip stays missing.
        if (!c.content.empty()) {
            ASSERT_TRUE(fdn::replace_file(path, c.content));
        }
        auto listed = fdn::list_archive(path);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().text, c.text);
        // The outer result must be false here: a bad archive is an error, not merely an archive
        // without an entry "x".
        EXPECT_FALSE(fdn::read_archive_entry(path, "x", 10));
    }
    // The explicit length 4 keeps the NUL inside the string. Without it the constructor would stop
    // at "/a" and the path would hold no NUL byte at all.
    auto nul = fdn::list_archive(dir_ + std::string("/a\0b", 4));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code, fdn::kNulByteCode);
}

// An archive that cannot be opened because this process has no descriptor left is the reader's
// shortage (503), not a fault of the archive, and it reads again once one is free.
TEST_F(Archive, NoDescriptorLeftIsTheReadersShortage) {
    const std::string path = dir_ + "/a.zip";
    write_archive(path, "zip", {{"one.txt", "1"}});
    ASSERT_TRUE(fdn::list_archive(path));  // the library is loaded
    // A new descriptor takes the lowest free number: with the limit there, none can be opened.
    const int lowest_free = ::dup(STDERR_FILENO);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // Copying keeps the hard limit as it was, so the soft limit can be raised again afterwards.
    rlimit none = before;
    // The soft limit is one above the highest number a new descriptor may get. If 5 is the lowest
    // free one, a limit of 5 allows 0 to 4, which are all taken.
    none.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // Both calls run before any check, so that a failing ASSERT cannot leave the test while the
    // limit is still lowered.
    auto listed = fdn::list_archive(path);
    auto read = fdn::read_archive_entry(path, "one.txt", 10);
    ::setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().status, 503) << listed.error().text;
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, 503) << read.error().text;
    EXPECT_TRUE(fdn::list_archive(path));
}

// A writer given the secure flags keeps every member inside its folder, whatever the archive says.
TEST_F(Archive, SecureExtractFlagsKeepMembersInsideTheTarget) {
    const std::string outside = dir_ + "/outside";
    fs::create_directories(outside);
    const std::string path = dir_ + "/evil.tar";
    // Three members try to leave the target: by "..", by an absolute path, and through a link.
    // "door" must come before "door/through-link.txt", because the link has to be on disk when the
    // second is written.
    write_archive(path, "tar",
                  {{"../escaped.txt", "dotdot", "", false},
                   {outside + "/absolute.txt", "absolute", "", false},
                   {"door", "", outside, false},
                   {"door/through-link.txt", "symlink", "", false},
                   {"fine.txt", "kept", "", false}});
    const std::string target = dir_ + "/target";
    fs::create_directories(target);

    // Relative member names land below the working folder, as with every disk writer.
    const auto before = fs::current_path();
    fs::current_path(target);
    archive* in = archive_read_new();
    archive_read_support_format_tar(in);
    ASSERT_EQ(archive_read_open_filename(in, path.c_str(), 10240), ARCHIVE_OK);
    archive* out = archive_write_disk_new();
    archive_write_disk_set_options(out, fdn::secure_extract_flags());
    archive_entry* e = nullptr;
    std::vector<std::string> refused;
    while (archive_read_next_header(in, &e) == ARCHIVE_OK) {
        // A refusal concerns this one entry only. The loop goes on, and the next header call skips
        // the data left unread.
        if (archive_write_header(out, e) != ARCHIVE_OK) {
            refused.push_back(archive_entry_pathname(e));
            continue;
        }
        const void* buf;
        size_t size;
        la_int64_t offset;
        // Copies block by block at the offset given, until the end of the entry. The link "door"
        // has no data, so this ends at once for it.
        while (archive_read_data_block(in, &buf, &size, &offset) == ARCHIVE_OK)
            archive_write_data_block(out, buf, size, offset);
        archive_write_finish_entry(out);
    }
    archive_write_free(out);
    archive_read_free(in);
    // The working folder belongs to the whole process, so it is put back before the results are
    // checked.
    fs::current_path(before);

    // "door" is not in the list: creating a link that points outside is accepted, writing through
    // it is not.
    EXPECT_EQ(refused, (std::vector<std::string>{"../escaped.txt", outside + "/absolute.txt", "door/through-link.txt"}));
    // Nothing in here means that neither the absolute path nor the link was followed. The ".."
    // member would have landed beside the target, which the next check covers.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir_ + "/escaped.txt"));
    EXPECT_EQ(*fdn::read_file(target + "/fine.txt"), "kept");
}

}  // namespace
