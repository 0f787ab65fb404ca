#pragma once
// The waiting flag "_incoming/.catalog.wait": locked by a change while it waits for another process's
// lock of catalog changes (one waiter holds it at a time), its modification time touched at each try;
// a change that finds it held and its holder moving lets the waiting process go first for a moment
// (the turns, change_lock.hpp). Only ever locked and touched, never written.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"

namespace rediru {

std::filesystem::path waiting_path(const std::filesystem::path& agent_apps_root);

// The failure of the lock file of catalog changes or of the flag at `path`: 503 with a Retry-After
// for want of descriptors or disk, else 500.
fdn::Error lock_failure(const std::filesystem::path& path, const fdn::OsError& error);

// Who holds the waiting flag's lock, for a change that may let it go first; one for the process. The
// holder found is followed through its own descriptor of the flag (/proc/<pid>/fdinfo shows the lock
// that descriptor holds), a few small reads a try, and a new holder is first looked for among those
// found before (the other re-diru over the root, taking their turns), through their descriptors.
// Only a holder found neither way is looked up in /proc/locks, which lists every lock on the machine,
// costs the more the more there are (each read of it walks the list from its start, holding up the
// machine's lock calls) and is read no more often than every kLookAgain nor for more than
// 1/kListingShare of the processor's time: a holder not found meanwhile counts as moving, so a stopped
// one costs its turn at most. /proc/locks names a file by its file system's device, which on btrfs is
// not the one the file shows (that is its subvolume's): a line of the flag's file number names the flag
// when its device is the file's, or when it is that of the mount the file lies on
// (/proc/self/mountinfo) and its process holds the flag through one of its descriptors (every
// subvolume there numbers its files from 256, so the line may be a lock of another subvolume's file).
class WaitingFlagHolder {
public:
    // The process holding the flock(2) lock of the flag at `path`, whose device and file number are
    // `dev`/`ino`: nothing when none is seen (no /proc, no such lock any more, a process of another
    // pid namespace, or past kLocksBound of other locks).
    std::optional<pid_t> of(const std::filesystem::path& path, dev_t dev, ino_t ino);

private:
    // Past this much of /proc/locks (some 400,000 locks, whose reading takes minutes) the holder is not
    // looked for further.
    static constexpr std::size_t kLocksBound = 32 * 1024 * 1024;
    static constexpr std::size_t kSmallProcFile = 64 * 1024;
    // /proc/locks is read again at most every kLookAgain, and for at most 1/kListingShare of the time
    // in processor time.
    static constexpr auto kLookAgain = std::chrono::milliseconds(20);
    static constexpr int kListingShare = 20;
    static constexpr std::size_t kPeersKept = 8;

    struct Seen {
        dev_t dev;
        ino_t ino;
        std::optional<pid_t> pid;
        int fd;  // the holder's descriptor of the flag; -1 when it cannot be seen (none, another user's)
        std::chrono::steady_clock::time_point until;  // how long a holder not followed stands
    };

    // This thread's processor time, in nanoseconds.
    static std::int64_t thread_time();
    static std::string proc_path(pid_t pid, const char* what, int fd);
    // Whether the process's descriptor `fd` is the flag's file and holds a flock(2) lock of it.
    static bool holds_through(pid_t pid, int fd, dev_t dev, ino_t ino);
    // The holder's descriptor of the flag, when its descriptors can be seen.
    static std::optional<int> descriptor_of(pid_t pid, dev_t dev, ino_t ino);
    // The device of the mount `path` lies on, as /proc/self/mountinfo shows it.
    static std::optional<dev_t> mount_device(const std::filesystem::path& path);
    // A holder /proc/locks names, and its descriptor of the flag when that was looked at (-1 else).
    struct Listed {
        pid_t pid;
        int fd;
    };
    // The holder /proc/locks names: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    // (major and minor in hex); a lock waited for is listed as "<n>: -> FLOCK ..." and holds nothing.
    // A pid of 0 is a process of another pid namespace. A line of the mount's device names the holder
    // only once it is seen holding the flag through one of its descriptors.
    std::optional<Listed> listed_holder(const std::filesystem::path& path, dev_t dev, ino_t ino);

    std::optional<Seen> seen_;
    std::vector<pid_t> peers_;  // the holders last found in /proc/locks and followed, the latest first
    std::chrono::steady_clock::time_point next_listing_;
    std::optional<std::optional<dev_t>> mount_device_;
};

// The flag of a waiting change: taken, held by another process's waiting change (that moves, or
// not), or neither (no "_incoming" yet: nobody waits). Taken as the lock file is, never through a
// link.
struct WaitingFlag {
    std::optional<fdn::FileLock> lock;
    bool held_elsewhere = false;
    bool moving = false;  // held elsewhere, and its holder moves (asked only by a change that may yield)
};

// With `holders`, whether a flag held elsewhere moves is found out too.
fdn::Result<WaitingFlag> take_waiting_flag(const std::filesystem::path& agent_apps_root, WaitingFlagHolder* holders);

// Shows the others that this waiter moves. A flag that may not be touched (opened only for reading)
// shows nothing, and the others pass it by: the change then waits without turns.
void touch(const fdn::FileLock& flag);

}  // namespace rediru
