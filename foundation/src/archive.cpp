/*
 * Lists and reads tar and zip archives through libarchive, and unpacks zstd-compressed tars into a
 * folder, calling both libraries through one table of function pointers filled at run time.
 * Listing and reading one entry share a path: get the table, open a reader on the file, then step
 * through the headers from the start. Unpacking decodes the zstd stream itself and feeds a tar
 * reader by callback; each member is checked by name and handed to a TreeWriter, and symbolic
 * links are judged once the whole tree stands. The table must outlive the readers and decoders
 * that point to it.
 */
#include "foundation/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "archive_tree.hpp"
#include "foundation/executors.hpp"
#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"
#include "foundation/loaded_library.hpp"

namespace fdn {

namespace {

// Both the block size libarchive reads files with and the size of the stack buffer in
// read_archive_entry.
constexpr std::size_t kReadBlock = 64 * 1024;

// libarchive brings libxml2, nettle, acl and five compressors along (ICU with libxml2): a dozen
// libraries mapped into programs that mostly never open an archive. It is loaded, once, by the first
// archive operation; libarchive.so.13 is the name of its stable interface.
// Every libarchive function the reader calls, as (prefix, name): the table's member `name` is bound
// to <prefix><name>.
#define FDN_ARCHIVE_FUNCTIONS(X)                                                                                    \
    X(archive_, error_string) X(archive_, set_error) X(archive_, read_new) X(archive_, read_free)                     \
    X(archive_read_, support_format_zip) X(archive_read_, support_format_tar)                                         \
    X(archive_read_, support_format_gnutar) X(archive_read_, support_filter_gzip)                                     \
    X(archive_read_, support_filter_bzip2) X(archive_read_, support_filter_xz) X(archive_read_, support_filter_zstd) \
    X(archive_, read_open_filename) X(archive_, read_open) X(archive_, read_next_header) X(archive_, read_data)      \
    X(archive_, read_data_block) X(archive_, entry_pathname) X(archive_, entry_pathname_utf8)                      \
    X(archive_, entry_filetype) X(archive_, entry_size_is_set) X(archive_, entry_size) X(archive_, entry_hardlink)    \
    X(archive_, entry_symlink) X(archive_, entry_perm) X(archive_, entry_mtime_is_set) X(archive_, entry_mtime)       \
    X(archive_, entry_mtime_nsec) X(archive_, entry_atime_is_set) X(archive_, entry_atime) X(archive_, entry_atime_nsec)

// The zstd decoder in front of the tar reader (see ZstdSource), loaded with it: members bear the
// functions' own names.
#define FDN_ZSTD_FUNCTIONS(X)                                                                               \
    X(ZSTD_DStreamInSize) X(ZSTD_createDStream) X(ZSTD_initDStream) X(ZSTD_decompressStream) X(ZSTD_freeDStream) \
    X(ZSTD_isError) X(ZSTD_getErrorName)

// One pointer per library function, each typed from the header's own declaration. decltype does
// not evaluate its operand, so naming the functions here does not make the program link against
// either library.
struct LibArchive {
// For example, (archive_read_, support_format_zip) declares a member support_format_zip with the
// type of &archive_read_support_format_zip.
#define FDN_ARCHIVE_MEMBER(prefix, name) decltype(&prefix##name) name = nullptr;
    FDN_ARCHIVE_FUNCTIONS(FDN_ARCHIVE_MEMBER)
#undef FDN_ARCHIVE_MEMBER
    // archive_errno, whose name the table's macro could not take (errno is a macro itself).
    decltype(&archive_errno) error_number = nullptr;
// The leading :: is needed because the member has the function's own name; unqualified, the name
// would change its meaning inside the struct.
#define FDN_ZSTD_MEMBER(name) decltype(&::name) name = nullptr;
    FDN_ZSTD_FUNCTIONS(FDN_ZSTD_MEMBER)
#undef FDN_ZSTD_MEMBER
};

// Fills the table from two libraries, and the first failure ends the load, so a table that is
// returned has passed done() for both. A function added to either list above is declared and bound
// with no change here.
std::expected<LibArchive, std::string> load_libarchive() {
    auto lib = LoadedLibrary::open("libarchive.so.13");
    if (!lib) return std::unexpected(std::move(lib.error()));
    LibArchive la;
// The two stringized arguments join into one literal: "archive_read_" "support_format_zip" looks
// up archive_read_support_format_zip.
#define FDN_ARCHIVE_BIND(prefix, name) lib->bind(la.name, #prefix #name);
    FDN_ARCHIVE_FUNCTIONS(FDN_ARCHIVE_BIND)
#undef FDN_ARCHIVE_BIND
    lib->bind(la.error_number, "archive_errno");
    if (auto bound = lib->done(); !bound) return std::unexpected(std::move(bound.error()));
    auto zstd = LoadedLibrary::open("libzstd.so.1");
    if (!zstd) return std::unexpected(std::move(zstd.error()));
#define FDN_ZSTD_BIND(name) zstd->bind(la.name, #name);
    FDN_ZSTD_FUNCTIONS(FDN_ZSTD_BIND)
#undef FDN_ZSTD_BIND
    if (auto bound = zstd->done(); !bound) return std::unexpected(std::move(bound.error()));
    return la;
}

// Never unloaded: the table's pointers stay valid for the life of the process.
Result<const LibArchive*> libarchive() {
    static LoadedTable<LibArchive> table;
    return table.get("cannot load libarchive: ", load_libarchive);
}

// Frees a reader through the table, as read_free is known only at run time. It carries the table's
// pointer for that, so each handle has to be built with one.
struct ArchiveCloser {
    const LibArchive* la;
    void operator()(archive* a) const { la->read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

// The reader's last error as valid UTF-8. libarchive returns null when no error text was set,
// which must not reach utf8_lossy.
std::string archive_text(const LibArchive& la, archive* a) {
    const char* text = la.error_string(a);
    return text ? utf8_lossy(text) : std::string("unknown archive error");
}

// A reader of zip and tar only, with the decompressors libarchive carries itself (never one that
// would run an outside program).
Result<ArchiveHandle> open_archive(const LibArchive& la, const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return fail("path holds a NUL byte: " + shown_text(path), 0, std::string(kNulByteCode));
    ArchiveHandle a(la.read_new(), ArchiveCloser{&la});
    if (!a) return fail("cannot create an archive reader", 503);
    // Formats and filters have to be registered before the file is opened; what is not registered
    // here is not recognised.
    la.support_format_zip(a.get());
    la.support_format_tar(a.get());
    la.support_filter_gzip(a.get());
    la.support_filter_bzip2(a.get());
    la.support_filter_xz(a.get());
    la.support_filter_zstd(a.get());
    // Failing to open the file for want of descriptors or memory is the reader's shortage (503).
    if (la.read_open_filename(a.get(), path.c_str(), kReadBlock) != ARCHIVE_OK)
        return fail(archive_text(la, a.get()), is_shortage(la.error_number(a.get())) ? 503 : 0);
    return a;
}

// A member's name in a refusal: an empty one shows as "", so that the text still names the member.
std::string shown_name(const std::string& name) { return name.empty() ? std::string("\"\"") : name; }

// The name as valid UTF-8: libarchive's converted form first, then the raw bytes with invalid
// sequences repaired, and empty when there is neither. Listing, lookup and unpacking all use this
// form, so a name from list_archive can be passed to read_archive_entry as it is.
std::string entry_name(const LibArchive& la, archive_entry* entry) {
    if (const char* utf8 = la.entry_pathname_utf8(entry)) return utf8_lossy(utf8);
    if (const char* raw = la.entry_pathname(entry)) return utf8_lossy(raw);
    return {};
}

ArchiveEntry::Kind entry_kind(const LibArchive& la, archive_entry* entry) {
    switch (la.entry_filetype(entry)) {
        case AE_IFREG: return ArchiveEntry::Kind::file;
        case AE_IFDIR: return ArchiveEntry::Kind::folder;
        case AE_IFLNK: return ArchiveEntry::Kind::symlink;
        default: return ArchiveEntry::Kind::other;
    }
}

// The next header: the entry, nothing at the end, or the failure. A warning (an unknown extension
// header, say) still gives the entry.
Result<archive_entry*> next_entry(const LibArchive& la, archive* a) {
    // The entry belongs to the reader and is reused by the next header call, so callers take what
    // they need from it before they ask again.
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = la.read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return nullptr;
        if (rc == ARCHIVE_RETRY) continue;
        // libarchive's codes fall with severity, retry above warning above failed above fatal, so
        // "below ARCHIVE_WARN" means the last two. The retry code has to be handled before this
        // test, which would let it through as an entry.
        if (rc < ARCHIVE_WARN) return fail(archive_text(la, a));
        return entry;
    }
}

}  // namespace

Result<std::vector<ArchiveEntry>> list_archive(const std::string& path) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::list_archive");
    const LibArchive& la = *TRY(libarchive());
    ArchiveHandle a = TRY(open_archive(la, path));
    std::vector<ArchiveEntry> entries;
    // A null entry marks the end of the archive and stops the loop; a failure leaves through TRY,
    // and the entries gathered so far are dropped.
    while (archive_entry* entry = TRY(next_entry(la, a.get()))) {
        ArchiveEntry listed{entry_name(la, entry), entry_kind(la, entry), std::nullopt};
        // The size stays empty when the header records none, so that unknown differs from zero. A
        // negative size is left out as well, since the cast would turn it into a huge number.
        if (la.entry_size_is_set(entry) && la.entry_size(entry) >= 0)
            listed.size = static_cast<std::uint64_t>(la.entry_size(entry));
        entries.push_back(std::move(listed));
    }
    return entries;
}

// Three outcomes: a failure, an empty optional when no entry has the name, or the content, which
// may be an empty string. When several entries share the name, the first in archive order is
// returned.
Result<std::optional<std::string>> read_archive_entry(const std::string& path, std::string_view name,
                                                      std::size_t max_bytes) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::read_archive_entry");
    const LibArchive& la = *TRY(libarchive());
    ArchiveHandle a = TRY(open_archive(la, path));
    while (archive_entry* entry = TRY(next_entry(la, a.get()))) {
        if (entry_name(la, entry) != name) continue;
        std::string bytes;
        char block[kReadBlock];
        for (;;) {
            la_ssize_t got = la.read_data(a.get(), block, sizeof block);
            if (got == 0) break;
            if (got < 0) return fail(archive_text(la, a.get()));
            // bytes never grows past max_bytes, so the subtraction cannot wrap. With a limit of
            // 100000 and 65536 bytes held, a block of 34464 still fits and one of 34465 is
            // refused. Checking the bytes as they arrive keeps the limit even when the header's
            // size is absent or wrong.
            if (static_cast<std::size_t>(got) > max_bytes - bytes.size())
                return fail("entry " + shown_text(name) + " holds more than " + std::to_string(max_bytes) + " bytes",
                            0, std::string(kArchiveEntryTooLarge));
            bytes.append(block, static_cast<std::size_t>(got));
        }
        return std::optional<std::string>(std::move(bytes));
    }
    return std::optional<std::string>();
}

// Flags for libarchive's own extraction to disk: they refuse absolute names, ".." in names, and
// writing through symbolic links. unpack_zstd_tar does not use them; it checks the names itself.
int secure_extract_flags() {
    return ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
           ARCHIVE_EXTRACT_SECURE_SYMLINKS;
}

namespace {

// The decoded tar stream, fed to libarchive one decoded block at a time.
struct ZstdSource {
    // Must be set before stream is, because the destructor frees the stream through it.
    const LibArchive* la = nullptr;
    int fd = -1;  // the caller's
    ZSTD_DStream* stream = nullptr;
    std::vector<char> in;  // the decoder's preferred input size
    std::vector<char> out = std::vector<char>(256 * 1024);
    // The part of `in` not yet decoded. It starts with position and size both 0, which counts as
    // used up, so the first call reads from the descriptor.
    ZSTD_inBuffer input{nullptr, 0, 0};
    bool eof = false;

    ~ZstdSource() {
        if (stream) la->ZSTD_freeDStream(stream);
    }

    // libarchive's read callback: it returns the number of bytes in *block, 0 at the end, or -1
    // after setting the reader's error. The block points into `out`, which the next call
    // overwrites.
    static la_ssize_t read(archive* a, void* self, const void** block) {
        auto* s = static_cast<ZstdSource*>(self);
        ZSTD_outBuffer output{s->out.data(), s->out.size(), 0};
        // The decoder may take input and give no output yet, after a frame header for example.
        // Returning 0 then would tell libarchive that the stream had ended, so the loop goes on
        // until there are bytes, the end or an error.
        while (output.pos == 0) {
            if (s->input.pos == s->input.size) {
                // Once the end was seen, later calls report it again without reading the
                // descriptor.
                if (s->eof) return 0;
                ssize_t n;
                do n = ::read(s->fd, s->in.data(), s->in.size());
                while (n < 0 && errno == EINTR);
                if (n < 0) {
                    s->la->set_error(a, errno, "cannot read archive: %s", errno_text(errno).c_str());
                    return -1;
                }
                if (n == 0) {
                    s->eof = true;
                    return 0;
                }
                s->input = {s->in.data(), static_cast<std::size_t>(n), 0};
            }
            // Frames follow one another; the decoder starts the next one by itself.
            const std::size_t rc = s->la->ZSTD_decompressStream(s->stream, &output, &s->input);
            if (s->la->ZSTD_isError(rc)) {
                s->la->set_error(a, EILSEQ, "zstd: %s", s->la->ZSTD_getErrorName(rc));
                return -1;
            }
        }
        *block = s->out.data();
        return static_cast<la_ssize_t>(output.pos);
    }
};

// Compares whole components, so "a/../b" and ".." match while "..a/b.." does not. The loop runs
// while start equals the size too, which covers the empty component after a trailing slash.
bool has_dotdot(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// 0, or the errno of resolving `rel` below `root` with every link followed and nothing allowed out.
int resolve_beneath(int root, const std::string& rel) {
    // O_PATH only resolves the name and reads nothing. RESOLVE_BENEATH makes the kernel refuse any
    // step out of root, be it by "..", an absolute link or a chain of links; magic links such as
    // those under /proc are refused too.
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd < 0) return errno;
    ::close(static_cast<int>(fd));
    return 0;
}

// The folder holding `rel` reached without following any link, or -1 when there is none such.
int open_parent_plainly(int root, const std::filesystem::path& rel) {
    // A member at the top has an empty parent path, which the system call would reject with
    // ENOENT, so "." stands for the root. The caller closes the descriptor.
    const std::string parent = rel.parent_path().string();
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, parent.empty() ? "." : parent.c_str(), &how, sizeof how));
}

// Every symbolic link of the finished tree must lead inside it. Links only arise from link members,
// so the places those members named are the only ones to look at.
Result<void> check_links_inside(int root, const std::vector<std::string>& places) {
    namespace fs = std::filesystem;
    // Holds views into the strings of `places`, which must not change while the loop runs. One
    // name may be listed several times, and what stands there now needs only one look.
    std::unordered_set<std::string_view> seen;
    for (const std::string& rel : places) {
        if (!seen.insert(rel).second) continue;
        const int parent = open_parent_plainly(root, rel);
        if (parent < 0) continue;  // replaced by a later member: nothing stands there any more
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{parent};
        const std::string leaf = fs::path(rel).filename().string();
        struct stat st{};
        // A later member may have put a file or folder where the link was; only what is still a
        // link is judged.
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        const int err = resolve_beneath(root, rel);
        if (err == 0) continue;
        // Only a missing target gets a closer look. Other errors, such as a step out of root or a
        // loop of links, refuse the archive.
        if (err != ENOENT) return fail("link leads outside the archive: " + utf8_lossy(rel));
        // Dangling: what exists must resolve inside, and what does not yet may not climb.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        // The buffer is one byte longer than the length fstatat gave, because readlinkat cuts
        // silently. For "a/b" it holds 4 bytes: a result of 3 is the whole target, while 4 could
        // be a cut one and is refused.
        const ssize_t n = ::readlinkat(parent, leaf.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail("link leads outside the archive: " + utf8_lossy(rel));
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) return fail("link leads outside the archive: " + utf8_lossy(rel));
        // A relative target counts from the folder that holds the link. The walk adds one
        // component at a time and lets the kernel resolve each prefix, so a ".." behind a linked
        // folder leads to that folder's real parent, which joining the text alone would get wrong.
        fs::path walk = fs::path(rel).parent_path();
        bool missing = false;
        std::string rest;
        for (const auto& part : fs::path(target)) {
            // Behind the first missing component nothing can be resolved, so the remainder is only
            // collected as text.
            if (missing) {
                rest += "/" + part.string();
                continue;
            }
            walk /= part;
            const int e = resolve_beneath(root, walk.empty() ? "." : walk.string());
            if (e == ENOENT) {
                missing = true;
                rest = part.string();
            } else if (e != 0) {
                return fail("link leads outside the archive: " + utf8_lossy(rel));
            }
        }
        // For a link "a/l" to "../b/gone/../../x" where "b" exists and "gone" does not, rest is
        // "gone/../../x" and the link is refused. Even "gone/../x" is refused, since what "gone"
        // will be, perhaps a link itself, is not known yet.
        if (has_dotdot(rest)) return fail("link leads outside the archive: " + utf8_lossy(rel));
    }
    return {};
}

// Keeps a time that was not recorded apart from a recorded time of 0, which is the start of 1970.
std::optional<archive_tree::Stamp> entry_time(bool set, la_int64_t seconds, long nanoseconds) {
    if (!set) return std::nullopt;
    return archive_tree::Stamp{seconds, nanoseconds};
}

}  // namespace

// Opens the file and leaves the work to the overload below. A file that cannot be opened is
// reported as Step::open, apart from failures of the content, and the descriptor is closed whether
// unpacking succeeds or not.
std::expected<void, ZstdTarFailure> unpack_zstd_tar(const std::string& archive_path, const std::string& dest) {
    if (archive_path.find('\0') != std::string::npos || dest.find('\0') != std::string::npos)
        return std::unexpected(ZstdTarFailure{ZstdTarFailure::Step::open, "path holds a NUL byte"});
    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(ZstdTarFailure{ZstdTarFailure::Step::open, errno_text(errno)});
    auto unpacked = unpack_zstd_tar(fd, dest);
    ::close(fd);
    return unpacked;
}

// Reads from the descriptor's current position and leaves it open for the caller. Each member
// passes through begin, write for each block, and finish; close comes after the last member, and
// the check of links after that.
std::expected<void, ZstdTarFailure> unpack_zstd_tar(int archive_fd, const std::string& dest) {
    using Step = ZstdTarFailure::Step;
    auto failure = [](Step step, std::string text) { return std::unexpected(ZstdTarFailure{step, std::move(text)}); };
    if (dest.find('\0') != std::string::npos) return failure(Step::open, "path holds a NUL byte");
    auto loaded = libarchive();
    if (!loaded) return failure(Step::unpack, loaded.error().message());
    const LibArchive& la = **loaded;
    // Declared before the reader and so destroyed after it, because the reader keeps a raw pointer
    // to the source.
    auto source = std::make_unique<ZstdSource>();
    source->fd = archive_fd;
    source->la = &la;
    // The size is known only from the loaded library. With an empty buffer, read() would be asked
    // for 0 bytes and its answer of 0 taken for the end of the file.
    source->in.resize(la.ZSTD_DStreamInSize());
    source->stream = la.ZSTD_createDStream();
    if (!source->stream) return failure(Step::zstd_init, "memory_allocation");
    if (const std::size_t rc = la.ZSTD_initDStream(source->stream); la.ZSTD_isError(rc))
        return failure(Step::zstd_init, la.ZSTD_getErrorName(rc));

    ArchiveHandle reader(la.read_new(), ArchiveCloser{&la});
    if (!reader) return failure(Step::unpack, "cannot create an archive reader");
    // No filters are registered, as ZstdSource hands over bytes that are already decoded.
    la.support_format_tar(reader.get());
    la.support_format_gnutar(reader.get());
    // The source must be ready by now, since opening may already ask for the first block. There is
    // no open or close callback: the source frees its decoder itself and the descriptor is the
    // caller's.
    if (la.read_open(reader.get(), source.get(), nullptr, &ZstdSource::read, nullptr) != ARCHIVE_OK)
        return failure(Step::unpack, archive_text(la, reader.get()));
    auto opened = archive_tree::TreeWriter::open(dest);
    if (!opened) return failure(Step::unpack, opened.error().message());
    archive_tree::TreeWriter& writer = *opened;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = la.read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Stricter than next_entry: a retry code ends the unpacking here, while a warning still
        // gives a usable entry.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return failure(Step::unpack, archive_text(la, reader.get()));
        const std::string name = entry_name(la, entry);
        const auto type = la.entry_filetype(entry);
        const char* hardlink = la.entry_hardlink(entry);
        // A hard link is accepted whatever file type its header states, so it is tested apart from
        // the type.
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK && !hardlink)
            return failure(Step::unpack, "archive entry is neither file, folder nor link: " + shown_name(name));
        if (name.empty() || name.starts_with('/') || has_dotdot(name))
            return failure(Step::unpack, "archive entry leads outside the archive: " + shown_name(name));
        archive_tree::Member member;
        member.name = name;
        if (hardlink) {
            // A hard link names another member from the top of the archive, so its target follows
            // the same rule as member names.
            const std::string_view target(hardlink);
            if (target.starts_with('/') || has_dotdot(target))
                return failure(Step::unpack, "hard link leads outside the archive: " + shown_name(name));
            member.kind = archive_tree::Member::Kind::hardlink;
            member.link = target;
        } else if (type == AE_IFLNK) {
            const char* link = la.entry_symlink(entry);
            // A symbolic link counts from its own folder, so ".." can be legitimate: "a/l" to
            // "../b" stays inside. Only absolute targets are refused at once; the others wait for
            // check_links_inside.
            if (link && std::string_view(link).starts_with('/'))
                return failure(Step::unpack, "link leads outside the archive: " + shown_name(name));
            member.kind = archive_tree::Member::Kind::symlink;
            member.link = link ? std::string_view(link) : std::string_view();
        } else {
            member.kind = type == AE_IFDIR ? archive_tree::Member::Kind::folder : archive_tree::Member::Kind::file;
        }
        // Recorded modes without setuid, setgid and sticky bits.
        member.perm = static_cast<unsigned>(la.entry_perm(entry)) & 0777;
        member.mtime = entry_time(la.entry_mtime_is_set(entry), la.entry_mtime(entry), la.entry_mtime_nsec(entry));
        member.atime = entry_time(la.entry_atime_is_set(entry), la.entry_atime(entry), la.entry_atime_nsec(entry));
        if (la.entry_size_is_set(entry) && la.entry_size(entry) >= 0)
            member.size = static_cast<std::uint64_t>(la.entry_size(entry));
        if (auto begun = writer.begin(member); !begun) return failure(Step::unpack, begun.error().message());
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            // Blocks come with their offset because a sparse member leaves out its holes; the
            // writer needs the offset to place the data. Here even a warning ends the unpacking,
            // unlike at the header.
            const int r = la.read_data_block(reader.get(), &block, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r != ARCHIVE_OK) return failure(Step::unpack, archive_text(la, reader.get()));
            if (auto written = writer.write(block, size, offset); !written)
                return failure(Step::unpack, written.error().message());
        }
        if (auto finished = writer.finish(); !finished) return failure(Step::unpack, finished.error().message());
    }
    // Folder modes and times are set here, after their content was written.
    if (auto closed = writer.close(); !closed) return failure(Step::unpack, closed.error().message());
    // Links are checked last because one may point to a member that comes later and would seem to
    // dangle before. The root descriptor is used after close(), so closing the writer must leave
    // it open.
    if (auto links = check_links_inside(writer.root_fd(), writer.possible_links()); !links)
        return failure(Step::unpack, links.error().message());
    return {};
}

}  // namespace fdn
