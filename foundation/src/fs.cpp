#include "foundation/fs.hpp"

#include "foundation/crash_point.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "foundation/text.hpp"
#include "foundation/executors.hpp"

namespace fdn {

namespace {

std::pair<std::string, std::string> split_path(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string temp_prefix(const std::string& name) { return "." + name + ".tmp-"; }

// Eight hex digits that set apart the temporary files of two writers of one process in the same
// nanosecond. The name needs no secret, so the bytes come from the kernel rather than from the
// cryptographic library, which programs that write files but use no cryptography (the shell's
// command-line words) then never load; a count keeps one process's names apart should the kernel
// have none to give.
std::string temp_suffix() {
    static std::atomic<std::uint32_t> count{0};
    std::uint32_t bytes = 0;
    if (::getrandom(&bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) bytes = 0;
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(bytes + count.fetch_add(1)));
    return text;
}

std::string default_temp_path(const std::string& target) {
    auto [dir, name] = split_path(target);
    auto now = std::chrono::system_clock::now().time_since_epoch();
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    if (ns < 0) ns = 0;
    std::string base =
        temp_prefix(name) + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" + temp_suffix();
    return dir == "/" ? "/" + base : dir + "/" + base;
}

int close_keep_errno(int fd) {
    int saved = errno;
    int rc = ::close(fd);
    errno = saved;
    return rc;
}


OsResult<> check_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return std::unexpected(OsError::nul_in_path());
    return {};
}

std::mutex injected_mutex;
std::optional<InjectedReplaceFailure> injected;

// The error a test asked `step` of writing `target` to fail with, or 0.
int injected_error(const std::string& target, ReplaceStep step) {
    std::lock_guard lock(injected_mutex);
    if (!injected || injected->step != step || injected->target != target) return 0;
    if (injected->pass_first > 0) {
        --injected->pass_first;
        return 0;
    }
    const int error = injected->error;
    if (injected->times > 0 && --injected->times == 0) injected.reset();
    return error;
}

bool process_alive(long pid) {
    if (pid <= 0) return true;  // not ours to judge
    if (pid == ::getpid()) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

OsResult<> sync_folder(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename is then as durable as they allow.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return std::unexpected(OsError::from_errno(err));
    return {};
}

OsError OsError::from_errno(int code) { return OsError{code, errno_text(code)}; }

OsError OsError::nul_in_path() { return OsError{EINVAL, "path holds a NUL byte", std::string(kNulByteCode)}; }

std::string OsError::described() const { return text + " (os error " + std::to_string(code) + ")"; }

bool OsError::not_found() const { return code == ENOENT; }

bool OsError::holds_nul() const { return refusal_code == kNulByteCode; }

Error OsError::in(std::string_view what) const {
    return Error(std::string(what) + ": " + text, 0, refusal_code);
}

bool is_shortage(int code) {
    return code == ENOSPC || code == EDQUOT || code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

OsResult<std::string> canonical_path(const std::string& path) {
    TRY(check_path(path));
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::unexpected(OsError::from_errno(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool exists_followed(const std::string& path) {
    struct stat st{};
    return check_path(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_folder_followed(const std::string& path) {
    struct stat st{};
    return check_path(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

OsResult<std::string> read_file(const std::string& path, std::size_t max_bytes) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::read_file");
    TRY(check_path(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::unexpected(OsError::from_errno(EISDIR));
    }
    if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(OsError::from_errno(err));
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return std::unexpected(OsError::from_errno(EFBIG));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

namespace {

// The status of `fd`, refused unless it is a regular file: a folder fails as a read of it would; a
// FIFO, device or socket could make a read or a lock wait or never end, so it is refused untouched.
OsResult<struct stat> regular_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(OsError::from_errno(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{EINVAL, "not a regular file"});
    return st;
}

}  // namespace

OsResult<std::string> read_regular_fd(int fd, std::size_t max_bytes) {
    const struct stat st = TRY(regular_status(fd));
    // A file already longer than the bound is refused without reading it.
    if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes)
        return std::unexpected(OsError::from_errno(EFBIG));
    // Read straight into the result, sized for the whole file and one byte more, so that a file
    // that keeps its size takes one read: getting exactly the size it reported, short of the room,
    // is its end. The size is only a hint: the file may grow while it is read (the room then doubles,
    // up to one byte beyond the bound, which tells a file of exactly max_bytes from a longer one),
    // other reads may come up short (a network or user-space file system), and /proc files report
    // 0; all of these read on until a read finds the end.
    constexpr std::size_t kFirstRoom = 16384;
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    const std::size_t hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kFirstRoom;
    std::string out(std::min(hint, limit), '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used >= limit) return std::unexpected(OsError::from_errno(EFBIG));
            out.resize(std::min(limit, std::max(2 * used, used + kFirstRoom)));
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::from_errno(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        if (used > max_bytes) return std::unexpected(OsError::from_errno(EFBIG));
        if (st.st_size > 0 && used == static_cast<std::size_t>(st.st_size) && used < out.size()) break;
    }
    out.resize(used);
    return out;
}

OsResult<std::string> read_regular_file(const std::string& path, std::size_t max_bytes) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::read_regular_file");
    TRY(check_path(path));
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    auto text = read_regular_fd(fd, max_bytes);
    ::close(fd);
    return text;
}

OsResult<> read_regular_lines(const std::string& path, std::size_t max_bytes,
                              const std::function<bool(std::string_view)>& line) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::read_regular_lines");
    TRY(check_path(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    TRY(regular_status(fd));
    // Room for the unfinished line carried over and one more piece.
    constexpr std::size_t kPiece = 64 * 1024;
    std::string buf(kLongestReadLine + kPiece, '\0');
    std::size_t held = 0;
    std::size_t read_in_all = 0;
    for (;;) {
        // One byte past the bound at most, which tells a file of exactly max_bytes from a longer one.
        const std::size_t room = max_bytes - read_in_all < kPiece ? max_bytes - read_in_all + 1 : kPiece;
        const ssize_t n = ::read(fd, buf.data() + held, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::from_errno(errno));
        }
        if (n == 0) break;
        read_in_all += static_cast<std::size_t>(n);
        const bool past = read_in_all > max_bytes;
        // The lines within the bound are given even when the file goes on past it.
        const std::string_view text(buf.data(), held + static_cast<std::size_t>(n) - (past ? 1 : 0));
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string_view::npos; from = end + 1) {
            if (end - from > kLongestReadLine) return std::unexpected(OsError::from_errno(EFBIG));
            if (!line(text.substr(from, end - from))) return {};
        }
        if (past) return std::unexpected(OsError::from_errno(EFBIG));
        held = text.size() - from;
        if (held > kLongestReadLine) return std::unexpected(OsError::from_errno(EFBIG));
        std::memmove(buf.data(), buf.data() + from, held);
    }
    if (held > 0) (void)line(std::string_view(buf.data(), held));
    return {};
}

OsResult<> create_folders(const std::string& path, unsigned mode) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::create_folders");
    if (path.empty()) return std::unexpected(OsError::from_errno(ENOENT));
    TRY(check_path(path));
    std::size_t pos = 0;
    for (;;) {
        pos = path.find('/', pos + 1);
        std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && prefix != "/") {
            if (::mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0) {
                int err = errno;
                struct stat st {};
                if (err != EEXIST) return std::unexpected(OsError::from_errno(err));
                if (::stat(prefix.c_str(), &st) != 0) return std::unexpected(OsError::from_errno(errno));
                if (!S_ISDIR(st.st_mode)) return std::unexpected(OsError::from_errno(ENOTDIR));
            }
        }
        if (pos == std::string::npos) break;
    }
    return {};
}

std::string_view replace_step_name(ReplaceStep step) {
    switch (step) {
        case ReplaceStep::create_temp: return "create temporary file";
        case ReplaceStep::write: return "write temporary file";
        case ReplaceStep::sync_file: return "sync temporary file";
        case ReplaceStep::close: return "close temporary file";
        case ReplaceStep::rename: return "replace";
        case ReplaceStep::sync_folder: return "sync folder of";
    }
    return "replace";
}

Error ReplaceFailure::error(std::string_view target) const {
    bool names_target = step == ReplaceStep::rename || step == ReplaceStep::sync_folder;
    std::string what = std::string(replace_step_name(step)) + " " + (names_target ? std::string(target) : temp_path);
    return os.in(what);
}

void inject_replace_failure_for_tests(std::optional<InjectedReplaceFailure> failure) {
    std::lock_guard lock(injected_mutex);
    injected = std::move(failure);
}

std::expected<void, ReplaceFailure> replace_file(const std::string& target, std::string_view bytes,
                                                 const ReplaceOptions& options) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::replace_file");
    ReplaceFailure failure;
    failure.temp_path = options.temp_path.empty() ? default_temp_path(target) : options.temp_path;
    const std::string& temp = failure.temp_path;

    auto fail_at = [&](ReplaceStep step, int err, int fd) -> std::unexpected<ReplaceFailure> {
        failure.step = step;
        failure.os = OsError::from_errno(err);
        if (fd >= 0) ::close(fd);
        failure.temp_left = true;
        if (options.remove_temp_on_failure && step != ReplaceStep::create_temp) {
            if (::unlink(temp.c_str()) == 0 || errno == ENOENT) failure.temp_left = false;
        }
        if (step == ReplaceStep::create_temp) failure.temp_left = false;
        return std::unexpected(std::move(failure));
    };

    if (auto checked = check_path(target + temp); !checked) {
        failure.step = ReplaceStep::create_temp;
        failure.os = std::move(checked.error());
        return std::unexpected(std::move(failure));
    }

    if (int err = injected_error(target, ReplaceStep::create_temp)) return fail_at(ReplaceStep::create_temp, err, -1);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (options.exclusive ? O_EXCL : O_TRUNC);
    int fd = ::open(temp.c_str(), flags, static_cast<mode_t>(options.mode & 07777));
    if (fd < 0) return fail_at(ReplaceStep::create_temp, errno, -1);
    // The umask may have narrowed the bits; the caller asked for these exactly.
    if (::fchmod(fd, static_cast<mode_t>(options.mode & 07777)) != 0) return fail_at(ReplaceStep::write, errno, fd);

    if (int err = injected_error(target, ReplaceStep::write)) return fail_at(ReplaceStep::write, err, fd);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_at(ReplaceStep::write, errno, fd);
        }
        if (n == 0) return fail_at(ReplaceStep::write, EIO, fd);
        done += static_cast<std::size_t>(n);
    }
    if (int err = injected_error(target, ReplaceStep::sync_file)) return fail_at(ReplaceStep::sync_file, err, fd);
    if (::fsync(fd) != 0) return fail_at(ReplaceStep::sync_file, errno, fd);
    if (int err = injected_error(target, ReplaceStep::close)) return fail_at(ReplaceStep::close, err, fd);
    if (::close(fd) != 0) return fail_at(ReplaceStep::close, errno, -1);
    // The new content is on disk beside the target, which still holds the old.
    crash_point("fs.replace.temp-written");
    if (int err = injected_error(target, ReplaceStep::rename)) return fail_at(ReplaceStep::rename, err, -1);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail_at(ReplaceStep::rename, errno, -1);

    auto synced = sync_folder(split_path(target).first);
    if (int err = injected_error(target, ReplaceStep::sync_folder)) synced = std::unexpected(OsError::from_errno(err));
    if (!synced) {
        failure.step = ReplaceStep::sync_folder;
        failure.os = synced.error();
        failure.temp_left = false;
        return std::unexpected(std::move(failure));
    }
    return {};
}

std::vector<std::string> stale_temp_files(const std::string& target) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::stale_temp_files");
    std::vector<std::string> out;
    if (!check_path(target)) return out;
    auto [dir, name] = split_path(target);
    std::string prefix = temp_prefix(name);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (!entry.starts_with(prefix)) continue;
        std::string_view rest = entry.substr(prefix.size());
        long pid = 0;
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
        if (ec != std::errc() || end == rest.data() || end == rest.data() + rest.size() || *end != '-') continue;
        if (process_alive(pid)) continue;
        out.push_back((dir == "/" ? std::string("/") : dir + "/") + std::string(entry));
    }
    ::closedir(d);
    return out;
}

std::size_t remove_stale_temp_files(const std::string& target) {
    std::size_t removed = 0;
    for (const auto& path : stale_temp_files(target)) {
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
    if (fd_ >= 0) {
        ::close(fd_);  // closing the last descriptor of the open file description drops the lock
        fd_ = -1;
    }
}

OsResult<FileLock> try_lock_exclusive(const std::string& path, unsigned mode, LockPath reach) {
    TRY(check_path(path));
    const bool regular_only = reach != LockPath::follow_links;
    const int only_here = regular_only ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | only_here, static_cast<mode_t>(mode & 07777));
    // Write access refused: a lock file that is there is locked all the same, opened for reading.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        const int refused = errno;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | only_here);
        if (fd < 0 && errno == ENOENT) errno = refused;
    }
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    if (regular_only) {
        auto regular = regular_status(fd);
        if (regular && reach == LockPath::regular_file_one_name && regular->st_nlink > 1)
            regular = std::unexpected(OsError{EMLINK, "the file has further names"});
        if (!regular) {
            ::close(fd);
            return std::unexpected(regular.error());
        }
    }
    auto lock = try_lock_open_file(fd);
    if (!lock) close_keep_errno(fd);
    return lock;
}

OsResult<FileLock> lock_exclusive_within(const std::string& path, std::chrono::milliseconds bound, unsigned mode,
                                         LockPath reach) {
    // Polled rather than waited for in flock(2), so the wait has its bound and the thread is never
    // held past it by a holder that does not end.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        auto lock = try_lock_exclusive(path, mode, reach);
        if (lock || !lock_is_held(lock.error()) || std::chrono::steady_clock::now() >= deadline) return lock;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
}

OsResult<FileLock> try_lock_open_file(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return std::unexpected(OsError::from_errno(errno));
    return FileLock(fd);
}

bool lock_is_held(const OsError& e) { return e.code == EWOULDBLOCK || e.code == EAGAIN; }

}  // namespace fdn
