#pragma once
// A folder's entries read straight from the system into a buffer of the reader's own, for the scans
// that list many small folders on every request (the catalog scan lists every app's runs, the
// projects scan every project's source folders): no allocation and no descriptor query per folder,
// and each entry's kind as the listing gives it, so no metadata query per entry on the file systems
// that keep it there.
//
// On the local file systems that fill each read with as many entries as fit (ext2/3/4, XFS, Btrfs,
// tmpfs), a read that leaves room for one more entry is the last, and no further read is made to
// find the end. Elsewhere (a user-space file system answers one page per read) the listing reads
// until a read comes back empty. What a folder's file system does is asked once and handed on to the
// folders opened below it on the same mount.
#include <dirent.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rediru {

// Opens `relative` below the open folder `at_folder` with `flags` (as openat(2)). With `same_mount`
// asked for, a path that stays on at_folder's mount says so in `on_same_mount`; one that leaves it is
// opened all the same. Returns the descriptor, or -1 with errno set.
int open_below(int at_folder, const std::string& relative, int flags, bool same_mount, bool& on_same_mount);

class FolderListing {
public:
    // Opens the folder without waiting (a FIFO or device in its place fails at once, as with
    // opendir(3)); a path holding NUL, which the system would read cut short, fails too.
    explicit FolderListing(const std::filesystem::path& folder);
    // The same for a path relative to an open folder; `at_reads_fill` is what reads_fill() says of
    // that folder, handed on when the path stays on its mount.
    FolderListing(int at_folder, const std::string& relative, bool at_reads_fill = false);
    // Below another listing's folder.
    FolderListing(const FolderListing& within, const std::string& relative);
    ~FolderListing();
    FolderListing(const FolderListing&) = delete;
    FolderListing& operator=(const FolderListing&) = delete;

    bool opened() const { return fd_ >= 0; }
    // Why the folder could not be opened (an errno value); 0 when it was.
    int open_error() const { return open_error_; }
    // The open folder, for looking up paths below it; -1 when it could not be opened.
    int fd() const { return fd_; }
    // Whether the folder's file system fills each read of a listing (see above); asked of the system
    // the first time it matters, unless handed on.
    bool reads_fill() const;

    struct Entry {
        std::string_view name;  // valid until the next call of next()
        unsigned char type;     // DT_DIR, DT_LNK, DT_REG, ...; DT_UNKNOWN where the file system keeps none
    };
    // The next entry other than "." and ".."; nothing at the end, and when the listing breaks off
    // (what was listed before stands).
    std::optional<Entry> next();
    // Why the listing broke off (an errno value); 0 while it has not.
    int read_error() const { return read_error_; }

    // Whether the entry is a folder: without following a link (a link to a folder is none), or
    // following it. An entry whose metadata cannot be read is none.
    bool is_folder(const Entry& entry) const;
    bool leads_to_folder(const Entry& entry) const;

private:
    int fd_ = -1;
    int open_error_ = 0;
    int read_error_ = 0;
    mutable signed char reads_fill_ = -1;  // -1: not known yet
    bool ended_ = false;
    ssize_t got_ = 0;
    ssize_t at_ = 0;
    alignas(dirent64) char buffer_[8192];
};

}  // namespace rediru
