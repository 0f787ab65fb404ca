#include "archive_tree.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"

namespace fdn::archive_tree {

namespace {

// Folders of the current path kept open; a deeper member's remaining folders are walked for it
// alone, so a hostile depth cannot use up the process's descriptors.
constexpr std::size_t kKeptFolders = 32;

std::vector<std::string_view> parts_of(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

Error os_failure(std::string_view what, std::string_view path, int err) {
    return Error(std::string(what) + " " + utf8_lossy(path) + ": " + errno_text(err));
}

// The process's file-creation mask without changing it (umask(2) can only be read by setting it,
// which would race with other threads creating files); none when the kernel does not say.
std::optional<mode_t> current_umask() {
    auto status = read_regular_file("/proc/self/status", 64 * 1024);
    if (!status) return std::nullopt;
    const auto at = status->find("\nUmask:");
    if (at == std::string::npos) return std::nullopt;
    std::size_t from = at + 7;
    while (from < status->size() && ((*status)[from] == '\t' || (*status)[from] == ' ')) ++from;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(status->data() + from, status->data() + status->size(), value, 8);
    if (ec != std::errc() || end == status->data() + from || value > 0777) return std::nullopt;
    return static_cast<mode_t>(value);
}

// atime and mtime for futimens/utimensat; false when the member records neither (nothing to set).
bool member_times(const std::optional<Stamp>& mtime, const std::optional<Stamp>& atime, timespec (&times)[2]) {
    if (!mtime && !atime) return false;
    auto put = [](const std::optional<Stamp>& s, timespec& t) {
        if (s) t = {static_cast<time_t>(s->seconds), s->nanoseconds};
        else t = {0, UTIME_NOW};
    };
    put(atime, times[0]);
    put(mtime, times[1]);
    return true;
}

int open_beneath(int root, const std::string& rel, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
}

}  // namespace

TreeWriter::Parent::~Parent() {
    if (owned) ::close(fd);
}

TreeWriter::TreeWriter(int root, std::optional<mode_t> umask) : root_(root), umask_(umask) {}

TreeWriter::TreeWriter(TreeWriter&& other) noexcept
    : root_(std::exchange(other.root_, -1)),
      umask_(other.umask_),
      chain_(std::move(other.chain_)),
      file_(std::exchange(other.file_, -1)),
      file_name_(std::move(other.file_name_)),
      file_perm_(other.file_perm_),
      file_size_(other.file_size_),
      file_mtime_(other.file_mtime_),
      file_atime_(other.file_atime_),
      file_pos_(other.file_pos_),
      file_end_(other.file_end_),
      folders_(std::move(other.folders_)),
      links_(std::move(other.links_)) {
    other.chain_.clear();
}

TreeWriter::~TreeWriter() {
    if (file_ >= 0) ::close(file_);
    drop_chain(0);
    if (root_ >= 0) ::close(root_);
}

Result<TreeWriter> TreeWriter::open(const std::string& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + utf8_lossy(root) + ": " + errno_text(errno));
    return TreeWriter(fd, current_umask());
}

void TreeWriter::drop_chain(std::size_t keep) {
    while (chain_.size() > keep) {
        ::close(chain_.back().fd);
        chain_.pop_back();
    }
}

// Whatever stands at `name` goes: a file, a link or an empty folder, as an overwriting unpack
// replaces what an earlier member (or an earlier unpack) left there.
Result<void> TreeWriter::clear_way(int at, std::string_view name, std::string_view shown) {
    const std::string leaf(name);
    struct stat st{};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_failure("cannot replace", shown, errno));
    if (::unlinkat(at, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
        return std::unexpected(os_failure("cannot replace", shown, errno));
    return {};
}

Result<int> TreeWriter::enter_folder(int at, std::string_view name, std::string_view shown) {
    const std::string leaf(name);
    for (int attempt = 0;; ++attempt) {
        const int fd = ::openat(at, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        const int err = errno;
        if (attempt > 0 || (err != ENOENT && err != ENOTDIR))
            return std::unexpected(os_failure("cannot open folder", shown, err));
        // A link or a file where a folder must be is replaced, never followed.
        if (err == ENOTDIR) TRY(clear_way(at, name, shown));
        if (::mkdirat(at, leaf.c_str(), 0755) != 0 && errno != EEXIST)
            return std::unexpected(os_failure("cannot create folder", shown, errno));
    }
}

Result<TreeWriter::Parent> TreeWriter::parent_of(const std::vector<std::string_view>& parts) {
    const std::size_t folders = parts.empty() ? 0 : parts.size() - 1;
    std::size_t keep = 0;
    while (keep < chain_.size() && keep < folders && chain_[keep].name == parts[keep]) ++keep;
    drop_chain(keep);
    int at = chain_.empty() ? root_ : chain_.back().fd;
    std::size_t i = keep;
    for (; i < folders && chain_.size() < kKeptFolders; ++i) {
        const int fd = TRY(enter_folder(at, parts[i], joined(parts, i + 1)));
        chain_.push_back({std::string(parts[i]), fd});
        at = fd;
    }
    Parent parent(at, false);
    for (; i < folders; ++i) {
        const int fd = TRY(enter_folder(parent.fd, parts[i], joined(parts, i + 1)));
        Parent next(fd, true);
        std::swap(parent.fd, next.fd);
        std::swap(parent.owned, next.owned);
    }
    return parent;
}

Result<void> TreeWriter::begin(const Member& m) {
    if (file_ >= 0) TRY(finish());
    const std::vector<std::string_view> parts = parts_of(m.name);
    const std::string rel = joined(parts, parts.size());
    if (parts.empty()) {
        // The root itself ("./"): a folder member sets its mode and times; nothing else can stand there.
        if (m.kind != Member::Kind::folder) return fail("cannot create " + utf8_lossy(m.name) + ": " + errno_text(EEXIST));
        folders_[rel] = {m.perm, m.mtime, m.atime};
        return {};
    }
    const Parent parent = TRY(parent_of(parts));
    const std::string_view leaf = parts.back();
    switch (m.kind) {
        case Member::Kind::file: return make_file(parent.fd, leaf, m, rel);
        case Member::Kind::folder: return make_folder(parent.fd, leaf, m, rel);
        case Member::Kind::symlink: return make_symlink(parent.fd, leaf, m, rel);
        case Member::Kind::hardlink: return make_hardlink(parent.fd, leaf, m, rel);
    }
    return {};
}

// The member's data goes into fd from here on, until finish().
void TreeWriter::hold_file(int fd, const Member& m, const std::string& rel) {
    file_ = fd;
    file_name_ = rel;
    file_perm_ = m.perm;
    file_size_ = m.size;
    file_mtime_ = m.mtime;
    file_atime_ = m.atime;
    file_pos_ = 0;
    file_end_ = 0;
}

Result<void> TreeWriter::make_file(int at, std::string_view leaf, const Member& m, const std::string& rel) {
    const std::string name(leaf);
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at, name.c_str(), kFlags, m.perm);
    if (fd < 0 && errno == EEXIST) {
        TRY(clear_way(at, leaf, rel));
        fd = ::openat(at, name.c_str(), kFlags, m.perm);
    }
    if (fd < 0) return std::unexpected(os_failure("cannot create", rel, errno));
    hold_file(fd, m, rel);
    return {};
}

Result<void> TreeWriter::make_folder(int at, std::string_view leaf, const Member& m, const std::string& rel) {
    const std::string name(leaf);
    // Owner-writable while the unpack fills it; its recorded mode and times are set by close().
    if (::mkdirat(at, name.c_str(), 0700) != 0) {
        if (errno != EEXIST) return std::unexpected(os_failure("cannot create folder", rel, errno));
        struct stat st{};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(os_failure("cannot create folder", rel, errno));
        if (!S_ISDIR(st.st_mode)) {
            TRY(clear_way(at, leaf, rel));
            if (::mkdirat(at, name.c_str(), 0700) != 0) return std::unexpected(os_failure("cannot create folder", rel, errno));
        }
    }
    folders_[rel] = {m.perm, m.mtime, m.atime};
    return {};
}

Result<void> TreeWriter::make_symlink(int at, std::string_view leaf, const Member& m, const std::string& rel) {
    const std::string name(leaf);
    const std::string target(m.link);
    if (::symlinkat(target.c_str(), at, name.c_str()) != 0) {
        if (errno != EEXIST) return std::unexpected(os_failure("cannot create", rel, errno));
        TRY(clear_way(at, leaf, rel));
        if (::symlinkat(target.c_str(), at, name.c_str()) != 0) return std::unexpected(os_failure("cannot create", rel, errno));
    }
    links_.push_back(rel);
    timespec times[2];
    if (member_times(m.mtime, m.atime, times) && ::utimensat(at, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(os_failure("cannot set the times of", rel, errno));
    return {};
}

Result<void> TreeWriter::make_hardlink(int at, std::string_view leaf, const Member& m, const std::string& rel) {
    const std::vector<std::string_view> target = parts_of(m.link);
    const std::string missing = "hard link target " + utf8_lossy(m.link) + " does not exist";
    if (target.empty()) return std::unexpected(os_failure("cannot create", rel, EPERM));
    // The target's folder is found without passing through any link: a link on the way means the
    // target is not where the archive put it.
    const int from = open_beneath(root_, joined(target, target.size() - 1), O_PATH | O_DIRECTORY);
    if (from < 0) return fail(missing);
    const Parent target_folder(from, true);
    const std::string target_leaf(target.back());
    const std::string name(leaf);
    int rc = ::linkat(from, target_leaf.c_str(), at, name.c_str(), 0);
    if (rc != 0 && errno == EEXIST) {
        TRY(clear_way(at, leaf, rel));
        rc = ::linkat(from, target_leaf.c_str(), at, name.c_str(), 0);
    }
    if (rc != 0) {
        if (errno == ENOENT) return fail(missing);
        return std::unexpected(os_failure("cannot create", rel, errno));
    }
    // Linking a symbolic link makes another one, checked with the rest.
    links_.push_back(rel);
    if (!m.size || *m.size == 0) return {};
    // A hard link that carries data replaces the content of the file it shares.
    const int fd = ::openat(at, name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_failure("cannot write", rel, errno));
    hold_file(fd, m, rel);
    return {};
}

Result<void> TreeWriter::write(const void* data, std::size_t size, std::int64_t offset) {
    if (file_ < 0 || size == 0) return {};
    const char* bytes = static_cast<const char*>(data);
    std::int64_t at = offset;
    while (size > 0) {
        // Sequential blocks go with write(); a block past a hole (a sparse member) at its offset.
        const ssize_t n = at == file_pos_ ? ::write(file_, bytes, size) : ::pwrite(file_, bytes, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_failure("cannot write", file_name_, n < 0 ? errno : EIO));
        if (at == file_pos_) file_pos_ += n;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    if (at > file_end_) file_end_ = at;
    return {};
}

Result<void> TreeWriter::finish() {
    if (file_ < 0) return {};
    const int fd = std::exchange(file_, -1);
    auto failed = [&](std::string_view what) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_failure(what, file_name_, err));
    };
    // A sparse member may end in a hole.
    if (file_size_ && static_cast<std::int64_t>(*file_size_) > file_end_ &&
        ::ftruncate(fd, static_cast<off_t>(*file_size_)) != 0)
        return failed("cannot write");
    // The creation mode lost only the bits the umask holds.
    if ((!umask_ || (file_perm_ & *umask_) != 0) && ::fchmod(fd, file_perm_) != 0) return failed("cannot set the mode of");
    timespec times[2];
    if (member_times(file_mtime_, file_atime_, times) && ::futimens(fd, times) != 0) return failed("cannot set the times of");
    if (::close(fd) != 0) return std::unexpected(os_failure("cannot write", file_name_, errno));
    return {};
}

Result<void> TreeWriter::close() {
    TRY(finish());
    drop_chain(0);
    // A folder before the folders holding it (a path sorts after its prefixes); one that a later
    // member replaced, or that now lies behind a link, is no longer there to set.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
        const auto& [rel, stamp] = *it;
        const int fd = open_beneath(root_, rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd < 0) continue;
        const Parent folder(fd, true);
        timespec times[2];
        if (member_times(stamp.mtime, stamp.atime, times) && ::futimens(fd, times) != 0)
            return std::unexpected(os_failure("cannot set the times of", rel.empty() ? "." : rel, errno));
        if (::fchmod(fd, stamp.perm) != 0) return std::unexpected(os_failure("cannot set the mode of", rel.empty() ? "." : rel, errno));
    }
    folders_.clear();
    return {};
}

}  // namespace fdn::archive_tree
