/*
 * Turns a list of members into a compressed tar on disk, and reads files back for comparison. The
 * tar is first built whole in memory, then cut in two and compressed piece by piece, so a reader
 * has to go on past the first frame. Members are written in list order, and names and link targets
 * are handed to libarchive as given.
 */
#pragma once
// zstd tars for the archive tests, written with libarchive's writer (hostile forms included).
#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace lwcore::test {

namespace fs = std::filesystem;

struct Member {
    std::string name;
    mode_t type = AE_IFREG;
    std::string data;  // content, or link target
    unsigned mode = 0644;
    // Wins over type: the entry is written with data as its link target and without content.
    bool hardlink = false;
};

// A tar made with libarchive's writer, compressed as two zstd frames.
inline void write_archive(const fs::path& path, const std::vector<Member>& members) {
    // The whole tar, headers and padding included, has to fit here: 8 << 20 is 8,388,608 bytes.
    std::vector<char> buffer(8 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const Member& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        archive_entry_set_mtime(e, 1'000'000'000, 0);
        if (m.hardlink) {
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, m.data.c_str());
        } else {
            archive_entry_set_filetype(e, m.type);
            if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.data.c_str());
            if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
        }
        archive_entry_set_perm(e, m.mode);
        archive_write_header(a, e);
        if (m.type == AE_IFREG && !m.hardlink) archive_write_data(a, m.data.data(), m.data.size());
        archive_entry_free(e);
    }
    // Closing writes the end of the archive, so the count in used is final only after this.
    archive_write_close(a);
    archive_write_free(a);
    std::string out;
    // The cut ignores entry borders: a tar of 2,048 bytes becomes two frames of 1,024 bytes each,
    // and an odd byte goes to the second.
    const std::size_t half = used / 2;
    for (auto [from, size] : {std::pair{std::size_t{0}, half}, std::pair{half, used - half}}) {
        std::string frame(ZSTD_compressBound(size), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), buffer.data() + from, size, 3));
        out += frame;
    }
    std::ofstream(path, std::ios::binary) << out;
}

// A file's whole content.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace lwcore::test
