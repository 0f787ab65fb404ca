#include "service_core/folder_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rediru {

FolderListing::FolderListing(const std::filesystem::path& folder) : FolderListing(AT_FDCWD, folder.native()) {}

FolderListing::FolderListing(int at_folder, const std::string& relative) {
    if (relative.find('\0') != std::string::npos) {
        open_error_ = EINVAL;
        return;
    }
    fd_ = ::openat(at_folder, relative.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) open_error_ = errno;
}

FolderListing::~FolderListing() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FolderListing::Entry> FolderListing::next() {
    if (fd_ < 0) return std::nullopt;
    for (;;) {
        if (at_ >= got_) {
            got_ = ::getdents64(fd_, buffer_, sizeof buffer_);
            at_ = 0;
            if (got_ <= 0) {
                if (got_ < 0) read_error_ = errno;
                got_ = 0;
                return std::nullopt;
            }
        }
        const auto* entry = reinterpret_cast<const dirent64*>(buffer_ + at_);
        at_ += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        return Entry{name, entry->d_type};
    }
}

bool FolderListing::is_folder(const Entry& entry) const {
    if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
    struct stat st {};
    return ::fstatat(fd_, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool FolderListing::leads_to_folder(const Entry& entry) const {
    if (entry.type == DT_DIR) return true;
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK) return false;
    struct stat st {};
    return ::fstatat(fd_, entry.name.data(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace rediru
