#include "launch/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <thread>
#include <utility>

#include "foundation/fs.hpp"

namespace lwcore {

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295ull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_),
      pid_(other.pid_) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        device_ = other.device_;
        inode_ = other.inode_;
        pid_ = other.pid_;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

void InstanceLock::remove_if_ours() {
    if (fd_ < 0) return;
    // While the kernel lock is held no other shell writes the file; an outside program may still
    // have replaced it or written another id, and then it is left alone.
    struct stat at_path {};
    if (::lstat(path_.c_str(), &at_path) == 0 && static_cast<std::uint64_t>(at_path.st_dev) == device_ &&
        static_cast<std::uint64_t>(at_path.st_ino) == inode_ && ::lseek(fd_, 0, SEEK_SET) == 0) {
        auto text = fdn::read_regular_fd(fd_, kOutsideFileLimit);
        if (text && parse_lock_pid(*text) == pid_) ::unlink(path_.c_str());
    }
    ::close(fd_);
    fd_ = -1;
}

namespace {

// The other shell named by a lock's text, when it is alive.
std::optional<std::uint32_t> live_holder(std::optional<std::string> text, std::uint32_t self) {
    if (!text) return std::nullopt;
    auto pid = parse_lock_pid(*text);
    if (!pid || *pid == self || !is_core_process_alive(*pid)) return std::nullopt;
    return pid;
}

std::optional<std::string> read_fd_from_start(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
    auto text = fdn::read_regular_fd(fd, kOutsideFileLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

LockDecision take_instance_lock(const std::filesystem::path& dir, std::uint32_t pid,
                                std::chrono::milliseconds holder_wait) {
    using Kind = LockDecision::Kind;
    const std::filesystem::path path = dir / "tray-agent.lock";
    const auto deadline = std::chrono::steady_clock::now() + holder_wait;
    for (;;) {
        // O_NOFOLLOW: a link at the lock's path is never written through; O_NONBLOCK: a FIFO there
        // does not wait for a peer (and is refused below).
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            // Nothing to lock; what the path leads to may still name a running shell.
            if (auto holder = live_holder(read_tray_file(path), pid)) return {Kind::ShellRunning, holder, {}};
            return {Kind::NotLockable, std::nullopt, {}};
        }
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0) {
            const int err = errno;
            ::close(fd);
            if (err != EWOULDBLOCK) {
                // A file system without locks: the text alone decides, as for a file that cannot be locked.
                if (auto holder = live_holder(read_tray_file(path), pid)) return {Kind::ShellRunning, holder, {}};
                return {Kind::NotLockable, std::nullopt, {}};
            }
            // Held: the holder writes its id right after taking the lock, or is just ending.
            auto text = read_tray_file(path);
            if (auto holder = live_holder(text, pid)) return {Kind::ShellRunning, holder, {}};
            if (std::chrono::steady_clock::now() >= deadline) {
                auto named = text ? parse_lock_pid(*text) : std::nullopt;
                return {Kind::ShellRunning, named, {}};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // A holder that was ending may have deleted the file after it was opened here: a lock on a
        // file that no longer sits at the path would be no lock at all.
        struct stat at_path {};
        if (::lstat(path.c_str(), &at_path) != 0 || at_path.st_dev != st.st_dev || at_path.st_ino != st.st_ino) {
            ::close(fd);
            continue;
        }
        // A lock that nobody holds but that names a live shell (one that does not take the kernel
        // lock) still keeps this start out, and is left as it is.
        if (auto holder = live_holder(read_fd_from_start(fd), pid)) {
            ::close(fd);
            return {Kind::ShellRunning, holder, {}};
        }
        const std::string text = std::to_string(pid) + "\n";
        // A failed write leaves the kernel lock in force; only readers of the text miss the id.
        if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
        return {Kind::Taken, std::nullopt,
                InstanceLock(fd, path, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             pid)};
    }
}

}  // namespace lwcore
