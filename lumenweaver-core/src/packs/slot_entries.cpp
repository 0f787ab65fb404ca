/*
 * Lists, hashes and compares the entries of store slots, and parses release versions. A scan walks
 * down the fan-out folders, sums up each file or folder it finds there as one SlotEntry, and stops
 * at the first link or read error. Folder digests rest on the order in which list_entry_files
 * reports files, so a change to that order or to the framing changes the digest of unchanged
 * content. The later check for missing entries uses only kinds, counts and sizes and reads no file
 * content.
 */
#include "packs/slot_entries.hpp"

#include <sys/stat.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/crypto.hpp"
#include "foundation/utf8.hpp"
#include "packs/link_plan.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {

namespace {

namespace fs = std::filesystem;

// Names of a folder in ascending byte order.
fdn::Result<std::vector<std::string>> sorted_names(const fs::path& folder) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore cleared before each call, again after the vector work, which may set it, and saved
    // before closedir can change it.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return fdn::fail(fill("cannot read {}: {}", folder.string(), fdn::os_error_text(errno)));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) return fdn::fail(fill("cannot read {}: {}", folder.string(), fdn::os_error_text(err)));
    std::sort(names.begin(), names.end());
    return names;
}

// An empty prefix adds no leading slash: "" and "a" give "a", then "a" and "b" give "a/b". Bytes
// that are not valid UTF-8 are replaced in the result, so it can differ from the name on disk.
std::string joined(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? fdn::utf8_lossy(name) : prefix + "/" + fdn::utf8_lossy(name);
}

// Closes its descriptor at the end of the scope. A negative value is left alone, so the result of
// a failed open can be wrapped first and tested afterwards.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { if (fd_ >= 0) ::close(fd_); }
    int get() const { return fd_; }
private:
    int fd_;
};

constexpr std::size_t kChunk = 256 * 1024;

// Feeds the file's bytes to the digest.
fdn::Result<void> hash_file(const fs::path& path, fdn::Sha256& digest, std::vector<char>& buffer) {
    // O_NOFOLLOW makes the open fail if the last component is a link, which holds the no-links
    // rule even when the file was swapped after the caller's lstat.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return fdn::fail(fill("cannot read {}: {}", path.string(), fdn::os_error_text(errno)));
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fdn::fail(fill("cannot read {}: {}", path.string(), fdn::os_error_text(errno)));
        if (n == 0) return {};
        digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

// Appends to `files` without clearing it, which the recursion relies on, so callers start with an
// empty list. Sorting works per folder: "a" comes before "a.txt", so "a/b" is listed before
// "a.txt", although plain byte order of the full paths would put "a.txt" first. Folders get no
// item of their own, so an empty subfolder leaves no trace in the list, the counts or the digest.
fdn::Result<void> list_entry_files(const fs::path& folder, const std::string& prefix, EntryFiles& files) {
    for (const std::string& name : TRY(sorted_names(folder))) {
        const std::string rel = joined(prefix, name);
        const fs::path path = folder / name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return fdn::fail(fill("cannot stat {}: {}", rel, fdn::os_error_text(errno)));
        if (S_ISLNK(st.st_mode))
            return fdn::fail(fill("store entry contains a link, which is not content addressed: {}", path.string()));
        if (S_ISDIR(st.st_mode)) TRY(list_entry_files(path, rel, files));
        else files.emplace_back(rel, static_cast<std::uint64_t>(st.st_size));
    }
    return {};
}

// `depth` counts the levels down to the entries. With 2, "ab" must be a folder and its child "x"
// becomes the entry "ab/x"; with 1, "ab" itself is the entry. A failure can leave `entries` partly
// filled.
fdn::Result<void> scan_slot_entries(const fs::path& root, const std::string& prefix, int depth,
                                    std::vector<SlotEntry>& entries) {
    std::vector<char> buffer(kChunk);
    for (const std::string& name : TRY(sorted_names(root))) {
        const std::string rel = joined(prefix, name);
        const fs::path path = root / name;
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return fdn::fail(fill("cannot stat {}: {}", rel, fdn::os_error_text(errno)));
        if (S_ISLNK(st.st_mode))
            return fdn::fail(fill("archive entry is a link, which is not content addressed: {}", rel));
        if (depth > 1) {
            if (!S_ISDIR(st.st_mode))
                return fdn::fail(fill("archive entry {} is a file where a fan-out directory was expected", rel));
            TRY(scan_slot_entries(path, rel, depth - 1, entries));
            continue;
        }
        fdn::Sha256 digest;
        if (S_ISDIR(st.st_mode)) {
            EntryFiles files;
            // The empty prefix keeps the entry's own path out of the digest, so the same content
            // gives the same digest wherever the entry sits.
            TRY(list_entry_files(path, "", files));
            std::uint64_t bytes = 0;
            for (const auto& [file, size] : files) {
                // Path, NUL, size as 8 little-endian bytes, NUL, content: names and sizes cannot shift
                // bytes between files without changing the digest.
                digest.update(file);
                char frame[10] = {0};
                // For a size of 258 the frame is 0, 2, 1, six zero bytes and the closing 0.
                // Shifting the bytes out one at a time keeps the digest independent of the
                // machine's byte order.
                for (int i = 0; i < 8; ++i) frame[1 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
                digest.update(std::string_view(frame, 10));
                const fs::path at = TRY(join_relative_path(path, file));
                TRY(hash_file(at, digest, buffer));
                bytes += size;
            }
            entries.push_back({rel, "dir", files.size(), bytes, fdn::hex_lower(digest.finish())});
        } else {
            // A single file is hashed as bare content without path or size, so its digest is the
            // plain SHA-256 of the file.
            TRY(hash_file(path, digest, buffer));
            entries.push_back({rel, "file", 1, static_cast<std::uint64_t>(st.st_size), fdn::hex_lower(digest.finish())});
        }
    }
    return {};
}

// Follows links, unlike the scan, so callers that must refuse links check for them first.
// Different sizes settle the answer without opening either file.
fdn::Result<bool> same_file_content(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0) return fdn::fail(fill("cannot stat {}: {}", a.string(), fdn::os_error_text(errno)));
    if (::stat(b.c_str(), &sb) != 0) return fdn::fail(fill("cannot stat {}: {}", b.string(), fdn::os_error_text(errno)));
    if (sa.st_size != sb.st_size) return false;
    Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    if (fa.get() < 0) return fdn::fail(fill("cannot read {}: {}", a.string(), fdn::os_error_text(errno)));
    Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (fb.get() < 0) return fdn::fail(fill("cannot read {}: {}", b.string(), fdn::os_error_text(errno)));
    std::vector<char> ba(kChunk), bb(kChunk);
    // read may return fewer bytes than asked for, and differently for each file. Filling the
    // buffer up to its end or the end of the file keeps both sides at the same offset, so equal
    // files are not reported as different.
    auto read_full = [](int fd, std::vector<char>& buf, const fs::path& p) -> fdn::Result<std::size_t> {
        std::size_t got = 0;
        while (got < buf.size()) {
            const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fdn::fail(fill("cannot read {}: {}", p.string(), fdn::os_error_text(errno)));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    };
    for (;;) {
        const std::size_t na = TRY(read_full(fa.get(), ba, a));
        const std::size_t nb = TRY(read_full(fb.get(), bb, b));
        // Two equal files of 300000 bytes compare as 262144, then 37856, then 0 bytes, and the
        // empty round ends the loop with true. Unequal counts mean a file changed length after the
        // size check.
        if (na != nb || !std::equal(ba.begin(), ba.begin() + static_cast<long>(na), bb.begin())) return false;
        if (na == 0) return true;
    }
}

// Every problem with an entry, be it a refused path, a link, a failed lstat or an unreadable
// folder, makes it count as missing instead of ending the check. The result keeps the order of
// `entries`.
std::vector<std::string> unmaterialised_entries(const fs::path& folder, const std::vector<SlotEntry>& entries) {
    std::vector<std::string> missing;
    for (const SlotEntry& e : entries) {
        bool ok = false;
        if (auto path = join_relative_path(folder, e.path)) {
            struct stat st{};
            if (::lstat(path->c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
                if (e.kind == "file") {
                    ok = !S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == e.bytes;
                } else if (e.kind == "dir" && S_ISDIR(st.st_mode)) {
                    EntryFiles files;
                    if (list_entry_files(*path, "", files)) {
                        std::uint64_t bytes = 0;
                        for (const auto& f : files) bytes += f.second;
                        // Only the number of files and their total size are compared, so changed
                        // content of the same length goes unnoticed here.
                        ok = files.size() == e.files && bytes == e.bytes;
                    }
                }
            }
        }
        if (!ok) missing.push_back(e.path);
    }
    return missing;
}

std::optional<std::array<std::uint64_t, 3>> parse_release_version(std::string_view text) {
    text = text.substr(0, text.find_first_of("-+"));
    std::array<std::uint64_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
        // The digits are already checked, so what fails here is a number too large for 64 bits.
        if (ec != std::errc()) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return out;
}

}  // namespace lwcore
