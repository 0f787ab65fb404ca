/*
 * Opens a folder and walks its entries by calling getdents64 into a fixed buffer, refilling it
 * when the entries in hand are used up. The constructors settle the descriptor or the open error,
 * next() then moves through the buffer, and the two folder tests look an entry up through the same
 * descriptor. Knowledge that a file system fills its reads passes from a listing to those opened
 * below it, which saves both a file system query and the final empty read.
 */
#include "service_core/folder_listing.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace rediru {

namespace {

// The longest entry a read can return: its header, the longest name and its NUL, 8-byte aligned.
constexpr std::size_t kLongestEntry = (offsetof(dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

// A failed query or an unlisted file system counts as not filling, which costs one more read but
// never cuts a listing short.
bool fills_reads(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC: return true;
        default: return false;
    }
}

}  // namespace

// `flags` must not hold O_CREAT, since no mode is passed to either call.
int open_below(int at_folder, const std::string& relative, int flags, bool same_mount, bool& on_same_mount) {
    on_same_mount = false;
    if (same_mount) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags);
        // Makes the kernel fail with EXDEV when any step of the path crosses a mount, so success
        // proves that at_folder's file system was not left.
        how.resolve = RESOLVE_NO_XDEV;
        const int fd = static_cast<int>(::syscall(SYS_openat2, at_folder, relative.c_str(), &how, sizeof how));
        if (fd >= 0) {
            on_same_mount = true;
            return fd;
        }
        // Leaving the mount, or a system (or sandbox) without openat2: opened as usual below. Other
        // failures are the path's own, as openat would give them.
        if (errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) return -1;
    }
    return ::openat(at_folder, relative.c_str(), flags);
}

FolderListing::FolderListing(const std::filesystem::path& folder) : FolderListing(AT_FDCWD, folder.native()) {}

FolderListing::FolderListing(int at_folder, const std::string& relative, bool at_reads_fill) {
    if (relative.find('\0') != std::string::npos) {
        open_error_ = EINVAL;
        return;
    }
    bool on_same_mount = false;
    fd_ = open_below(at_folder, relative, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, at_reads_fill,
                     on_same_mount);
    // on_same_mount can be true only when at_reads_fill asked for the check, so the answer is
    // inherited here. Otherwise reads_fill_ stays -1 and is found out on demand.
    if (fd_ < 0) open_error_ = errno;
    else if (on_same_mount) reads_fill_ = 1;
}

FolderListing::FolderListing(const FolderListing& within, const std::string& relative)
    : FolderListing(within.fd(), relative, within.opened() && within.reads_fill()) {}

FolderListing::~FolderListing() {
    if (fd_ >= 0) ::close(fd_);
}

bool FolderListing::reads_fill() const {
    if (reads_fill_ < 0) reads_fill_ = fd_ >= 0 && fills_reads(fd_) ? 1 : 0;
    return reads_fill_ == 1;
}

// With 8-byte inode and offset fields, a 19-byte header and NAME_MAX 255, the longest entry takes
// 280 bytes. A read of at most 7912 of the 8192 bytes therefore ends the listing on a file system
// that fills its reads, while a fuller one calls for another read.
std::optional<FolderListing::Entry> FolderListing::next() {
    if (fd_ < 0 || ended_) return std::nullopt;
    for (;;) {
        if (at_ >= got_) {
            // A read that left room for the longest entry has said all there is.
            if (got_ > 0 && static_cast<std::size_t>(got_) + kLongestEntry <= sizeof buffer_ && reads_fill()) {
                ended_ = true;
                return std::nullopt;
            }
            got_ = ::getdents64(fd_, buffer_, sizeof buffer_);
            at_ = 0;
            if (got_ <= 0) {
                if (got_ < 0) read_error_ = errno;
                got_ = 0;
                ended_ = true;
                return std::nullopt;
            }
        }
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
        // Moves on before the name is judged, so that skipping "." or ".." cannot meet the same
        // entry again.
        at_ += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return Entry{name, entry->d_type};
    }
}

// The entry must come from this listing: its name is looked up below fd_, and data() serves as a C
// string only because the name views a NUL-terminated d_name.
bool FolderListing::is_folder(const Entry& entry) const {
    if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
    struct stat st {};
    return ::fstatat(fd_, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool FolderListing::leads_to_folder(const Entry& entry) const {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
    struct stat st {};
    // Flags 0 follow the link, so a dangling link fails the lookup and gives false.
    return ::fstatat(fd_, entry.name.data(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace rediru
