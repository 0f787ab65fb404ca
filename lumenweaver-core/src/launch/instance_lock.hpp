#pragma once
// The single-instance lock, tray-agent.lock beside the tray agent's files (tray/tray_files.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tray/tray_files.hpp"

namespace lwcore {

// The process id in the lock text: trimmed, an optional "+", decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_lock_pid(std::string_view text);

// The single-instance lock as this process holds it: tray-agent.lock open, with an exclusive kernel
// lock (flock) on it for the shell's life, and the process id written into it for programs that only
// read the file. The kernel drops the lock when the process ends, however it ends; the file stays.
class InstanceLock {
public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return fd_ >= 0; }
    // Deletes the lock file when it is still the one taken (the same file, still naming the pid that
    // was written), then lets the lock go.
    void remove_if_ours();

private:
    friend struct LockDecision take_instance_lock(const std::filesystem::path& dir, std::uint32_t pid,
                                                  std::chrono::milliseconds holder_wait);
    InstanceLock(int fd, std::filesystem::path path, std::uint64_t device, std::uint64_t inode, std::uint32_t pid)
        : fd_(fd), path_(std::move(path)), device_(device), inode_(inode), pid_(pid) {}

    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t device_ = 0, inode_ = 0;
    std::uint32_t pid_ = 0;
};

struct LockDecision {
    enum class Kind {
        Taken,         // this process holds the lock
        NotLockable,   // no regular file can be locked at the lock's path: the start goes on without it
        ShellRunning,  // another live shell holds the lock or is named in it: the start must not go on
    };
    Kind kind = Kind::NotLockable;
    // ShellRunning: the other shell's process id, when the lock names one.
    std::optional<std::uint32_t> holder;
    InstanceLock lock;
};

// Takes tray-agent.lock for `pid` at once or decides that another shell has it. The lock's path is
// opened without following a symbolic link and only as a regular file; a lock that another process
// holds names its shell within a moment of being taken, and `holder_wait` bounds the wait for that.
// A readable lock that names another live shell (`is_core_process_alive`) keeps the start out even
// when no process holds it; one that names nobody alive, or `pid` itself, is taken over.
LockDecision take_instance_lock(const std::filesystem::path& dir, std::uint32_t pid,
                                std::chrono::milliseconds holder_wait = std::chrono::seconds(2));

}  // namespace lwcore
