#include "catalog/waiting_flag.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "service_core/os_error.hpp"

namespace rediru {

namespace fs = std::filesystem;

namespace {

// The flag's holder moves while its process is not stopped (by a signal or a debugger, as /proc shows
// the process holding the flag's lock) and the flag's modification time lies within kFreshFlag of the
// clock, either way (file times follow the system clock, which may be set back or forth). A disk
// that keeps whole seconds (ext4 of 128-byte inodes, ext3, HFS+; FAT even ones, kCoarsestTimes) shows
// each touch up to that much before it: a time of whole seconds counts that much later. kFreshFlag
// leaves a waiter that runs late on a loaded machine (its tries waiting for the processor or for its
// blocking pool) its turn; it bounds what a holder that stops moving costs where its process cannot
// be seen (another pid namespace) or is held without being stopped (a frozen control group).
constexpr auto kFreshFlag = std::chrono::seconds(1);
constexpr auto kCoarsestTimes = std::chrono::seconds(2);

// Whether the flag at `path` was touched within kFreshFlag of now, either way, its time of whole
// seconds counted kCoarsestTimes later; its device and file number when it was.
std::optional<std::pair<dev_t, ino_t>> touched_lately(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto since = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
    // A time the disk cut to the second: the touch may have come up to the coarsest such cut later.
    // One that falls on a whole second by chance on a disk of finer times passes for one more moment.
    const auto late = st.st_mtim.tv_nsec == 0 ? std::chrono::nanoseconds(kCoarsestTimes) : std::chrono::nanoseconds(0);
    if (since >= kFreshFlag + late || since <= -kFreshFlag) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

// Whether the flag at `path`, held by another open file, has a holder that moves.
bool holder_moves(const fs::path& path, WaitingFlagHolder& holders) {
    const auto touched = touched_lately(path);
    if (!touched) return false;
    const auto holder = holders.of(path, touched->first, touched->second);
    return !holder || !fdn::process_stopped(*holder);
}

}  // namespace

fs::path waiting_path(const fs::path& root) { return root / "_incoming" / ".catalog.wait"; }

fdn::Error lock_failure(const fs::path& path, const fdn::OsError& error) {
    const int status = shortage_status(error, 500);
    auto failure = error.in("lock catalog changes: " + path.native()).with_status(status);
    if (status == 503) failure.with_header("Retry-After", "2");
    return failure;
}

std::optional<pid_t> WaitingFlagHolder::of(const fs::path& path, dev_t dev, ino_t ino) {
    const auto now = std::chrono::steady_clock::now();
    if (seen_ && seen_->dev == dev && seen_->ino == ino) {
        if (seen_->fd >= 0 && holds_through(*seen_->pid, seen_->fd, dev, ino)) return seen_->pid;
        // A holder that cannot be followed stands as last found for a while.
        if (seen_->fd < 0 && now < seen_->until) return seen_->pid;
    }
    // A new holder: commonly one of the re-diru found before, taking its turn again.
    for (const pid_t peer : peers_)
        if (const auto fd = descriptor_of(peer, dev, ino)) {
            seen_ = Seen{dev, ino, peer, *fd, now};
            return peer;
        }
    seen_ = Seen{dev, ino, std::nullopt, -1, now + kLookAgain};
    if (now < next_listing_) return std::nullopt;
    const auto cpu_before = thread_time();
    const auto listed = listed_holder(path, dev, ino);
    if (listed) {
        seen_->pid = listed->pid;
        if (const auto fd = listed->fd >= 0 ? std::optional(listed->fd) : descriptor_of(listed->pid, dev, ino)) {
            seen_->fd = *fd;
            std::erase(peers_, listed->pid);
            if (peers_.size() == kPeersKept) peers_.pop_back();
            peers_.insert(peers_.begin(), listed->pid);
        }
    }
    const auto took = std::chrono::nanoseconds(thread_time() - cpu_before);
    next_listing_ = now + std::max<std::chrono::steady_clock::duration>(kLookAgain, took * kListingShare);
    return seen_->pid;
}

std::int64_t WaitingFlagHolder::thread_time() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::string WaitingFlagHolder::proc_path(pid_t pid, const char* what, int fd) {
    return "/proc/" + std::to_string(pid) + "/" + what + "/" + std::to_string(fd);
}

bool WaitingFlagHolder::holds_through(pid_t pid, int fd, dev_t dev, ino_t ino) {
    struct stat st {};
    if (::stat(proc_path(pid, "fd", fd).c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return false;
    bool holds = false;
    // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", one line for each
    // lock the descriptor holds (never one it waits for).
    (void)fdn::read_regular_lines(proc_path(pid, "fdinfo", fd), kSmallProcFile, [&](std::string_view line) {
        holds = line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos;
        return !holds;
    });
    return holds;
}

std::optional<int> WaitingFlagHolder::descriptor_of(pid_t pid, dev_t dev, ino_t ino) {
    DIR* listing = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (listing == nullptr) return std::nullopt;
    std::optional<int> found;
    while (const dirent* entry = ::readdir(listing)) {
        int fd = -1;
        const std::string_view name = entry->d_name;
        const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (ec != std::errc() || ptr != name.data() + name.size()) continue;
        if (holds_through(pid, fd, dev, ino)) {
            found = fd;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

std::optional<dev_t> WaitingFlagHolder::mount_device(const fs::path& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return std::nullopt;
    // "<mount id> <parent id> <major>:<minor> <root> <mount point> ..."
    const std::string id = std::to_string(sx.stx_mnt_id) + " ";
    std::optional<dev_t> device;
    (void)fdn::read_regular_lines("/proc/self/mountinfo", kLocksBound, [&](std::string_view line) {
        if (!line.starts_with(id)) return true;
        unsigned major = 0, minor = 0;
        const std::string field(line.substr(0, std::min<std::size_t>(line.size(), 128)));
        if (std::sscanf(field.c_str(), "%*u %*u %u:%u", &major, &minor) == 2) device = ::makedev(major, minor);
        return false;
    });
    return device;
}

std::optional<WaitingFlagHolder::Listed> WaitingFlagHolder::listed_holder(const fs::path& path, dev_t dev, ino_t ino) {
    std::optional<Listed> holder;
    (void)fdn::read_regular_lines("/proc/locks", kLocksBound, [&](std::string_view line) {
        char kind[16] = {};
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        const std::string text(line.substr(0, std::min<std::size_t>(line.size(), 160)));
        if (std::sscanf(text.c_str(), "%*d: %15s", kind) != 1) return true;
        if (std::string_view(kind) == "->") return true;
        if (std::sscanf(text.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor, &inode) != 5 ||
            std::string_view(kind) != "FLOCK" || inode != ino)
            return true;
        const dev_t listed = ::makedev(major, minor);
        if (listed == dev) {
            if (pid > 0) holder = Listed{static_cast<pid_t>(pid), -1};
            return false;
        }
        if (!mount_device_) mount_device_ = mount_device(path);
        if (*mount_device_ != listed) return true;
        // On btrfs the mount's device stands for every subvolume on it, each numbering its files from
        // 256: the line is the flag's only when its process is seen holding the flag through a
        // descriptor. One that cannot be told (another user's, or another pid namespace's) is passed
        // over with the others, and a holder found no other way counts as moving.
        if (pid <= 0) return true;
        if (const auto fd = descriptor_of(static_cast<pid_t>(pid), dev, ino)) {
            holder = Listed{static_cast<pid_t>(pid), *fd};
            return false;
        }
        return true;
    });
    return holder;
}

// With `holders`, whether a flag held elsewhere moves is found out too.
fdn::Result<WaitingFlag> take_waiting_flag(const fs::path& root, WaitingFlagHolder* holders) {
    const fs::path path = waiting_path(root);
    auto lock = fdn::try_lock_exclusive(path.native(), 0644, fdn::LockPath::regular_file_only);
    if (lock) return WaitingFlag{std::move(*lock), false, false};
    if (fdn::lock_is_held(lock.error()))
        return WaitingFlag{std::nullopt, true, holders != nullptr && holder_moves(path, *holders)};
    if (lock.error().not_found()) return WaitingFlag{};
    return fdn::fail(lock_failure(path, lock.error()));
}

void touch(const fdn::FileLock& flag) { (void)::futimens(flag.fd(), nullptr); }

}  // namespace rediru
