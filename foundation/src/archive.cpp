#include "foundation/archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "foundation/executors.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"

namespace fdn {

namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

std::string archive_text(archive* a) {
    const char* text = archive_error_string(a);
    return text ? utf8_lossy(text) : std::string("unknown archive error");
}

// A reader of zip and tar only, with the decompressors libarchive carries itself (never one that
// would run an outside program).
Result<ArchiveHandle> open_archive(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return fail("path holds a NUL byte: " + shown_text(path), 0, std::string(kNulByteCode));
    ArchiveHandle a(archive_read_new());
    if (!a) return fail("cannot create an archive reader");
    archive_read_support_format_zip(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_filter_zstd(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK)
        return fail(archive_text(a.get()));
    return a;
}

std::string entry_name(archive_entry* entry) {
    if (const char* utf8 = archive_entry_pathname_utf8(entry)) return utf8_lossy(utf8);
    if (const char* raw = archive_entry_pathname(entry)) return utf8_lossy(raw);
    return {};
}

ArchiveEntry::Kind entry_kind(archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: return ArchiveEntry::Kind::file;
        case AE_IFDIR: return ArchiveEntry::Kind::folder;
        case AE_IFLNK: return ArchiveEntry::Kind::symlink;
        default: return ArchiveEntry::Kind::other;
    }
}

// The next header: the entry, nothing at the end, or the failure. A warning (an unknown extension
// header, say) still gives the entry.
Result<archive_entry*> next_entry(archive* a) {
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return nullptr;
        if (rc == ARCHIVE_RETRY) continue;
        if (rc < ARCHIVE_WARN) return fail(archive_text(a));
        return entry;
    }
}

}  // namespace

Result<std::vector<ArchiveEntry>> list_archive(const std::string& path) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::list_archive");
    ArchiveHandle a = TRY(open_archive(path));
    std::vector<ArchiveEntry> entries;
    while (archive_entry* entry = TRY(next_entry(a.get()))) {
        ArchiveEntry listed{entry_name(entry), entry_kind(entry), std::nullopt};
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0)
            listed.size = static_cast<std::uint64_t>(archive_entry_size(entry));
        entries.push_back(std::move(listed));
    }
    return entries;
}

Result<std::optional<std::string>> read_archive_entry(const std::string& path, std::string_view name,
                                                      std::size_t max_bytes) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::read_archive_entry");
    ArchiveHandle a = TRY(open_archive(path));
    while (archive_entry* entry = TRY(next_entry(a.get()))) {
        if (entry_name(entry) != name) continue;
        std::string bytes;
        char block[kReadBlock];
        for (;;) {
            la_ssize_t got = archive_read_data(a.get(), block, sizeof block);
            if (got == 0) break;
            if (got < 0) return fail(archive_text(a.get()));
            if (static_cast<std::size_t>(got) > max_bytes - bytes.size())
                return fail("entry " + shown_text(name) + " holds more than " + std::to_string(max_bytes) + " bytes",
                            0, std::string(kArchiveEntryTooLarge));
            bytes.append(block, static_cast<std::size_t>(got));
        }
        return std::optional<std::string>(std::move(bytes));
    }
    return std::optional<std::string>();
}

int secure_extract_flags() {
    return ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
           ARCHIVE_EXTRACT_SECURE_SYMLINKS;
}

}  // namespace fdn
