#pragma once
// Files on disk: whole-file reads, folder creation, atomic whole-file replacement and exclusive locks.
// Failures carry the operating system's own text so that callers can put their own step text in
// front of it ("write Rovoze capability state temp file: " + text).
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace fdn {

// An operating-system failure: errno and its text ("No such file or directory").
//
// A path holding a NUL byte never reaches the system (it would be cut short there and name another
// file): every function here refuses it with EINVAL, the text "path holds a NUL byte" and the
// refusal code kNulByteCode (text.hpp), and touches nothing on disk (the stale sweep finds nothing).
struct OsError {
    int code = 0;
    std::string text;
    // Empty for the system's own failures; kNulByteCode for a path refused before reaching it.
    std::string refusal_code;

    static OsError from_errno(int code);
    static OsError nul_in_path();
    // The platform's description: "<text> (os error <code>)".
    std::string described() const;
    bool not_found() const;
    bool holds_nul() const;
    // "<what>: <text>" as an Error (with the refusal code as its code).
    Error in(std::string_view what) const;
};

template <class T = void>
using OsResult = std::expected<T, OsError>;

// The platform's description of errno `code`: "<text> (os error <code>)".
inline std::string os_error_text(int code) { return OsError::from_errno(code).described(); }

// Whether errno `code` says that the system is short of something the program needs: disk (ENOSPC,
// EDQUOT), descriptors (EMFILE, ENFILE) or memory (ENOMEM, ENOBUFS). Such a failure of a service's own
// files is its shortage, answered 503, never the client's error.
bool is_shortage(int code);

// The whole content of a file. Files larger than `max_bytes` fail with EFBIG.
OsResult<std::string> read_file(const std::string& path,
                                std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The content of a regular file that other programs may also write or replace: the path is opened
// without waiting (a FIFO, device or socket there is refused with EINVAL "not a regular file", a
// folder with EISDIR, never read from) and read up to `max_bytes`; a longer file fails with EFBIG and
// is not read further.
OsResult<std::string> read_regular_file(const std::string& path, std::size_t max_bytes);
// The same for a file already open (read from its current position).
OsResult<std::string> read_regular_fd(int fd, std::size_t max_bytes);
// The lines of such a file (or of one the system makes up as it is read, as /proc's), read in
// pieces: it costs no more memory than one piece and the longest line (kLongestReadLine), however long
// the file. `line` gets each line without its "\n" (the last one also without) and returns whether to
// go on; a line longer than kLongestReadLine, or reading past `max_bytes` in all, fails with EFBIG
// (the lines before it were given).
inline constexpr std::size_t kLongestReadLine = 64 * 1024;
OsResult<> read_regular_lines(const std::string& path, std::size_t max_bytes,
                              const std::function<bool(std::string_view line)>& line);

// The absolute path of an existing file or folder with every symbolic link, "." and ".." resolved.
OsResult<std::string> canonical_path(const std::string& path);

// Whether anything is at `path`, and whether a folder is, links followed (a dangling link is
// nothing); false on any failure, a path holding a NUL byte included.
bool exists_followed(const std::string& path);
bool is_folder_followed(const std::string& path);

// Creates the folder and any missing parents (like `mkdir -p`); folders created here get `mode`
// (subject to the umask). An existing folder is success; an existing non-folder fails with ENOTDIR.
OsResult<> create_folders(const std::string& path, unsigned mode = 0755);

// Makes the folder's entries durable (a rename or link in it survives a power cut); a file system
// that cannot sync a folder counts as done.
OsResult<> sync_folder(const std::string& dir);

// ---- Atomic replace -------------------------------------------------------------------------------
//
// replace_file writes `bytes` to a temporary file beside the target, flushes it to disk, renames it
// over the target and flushes the folder, so the target holds either its old content or the new
// content, never a mix and never nothing, even when the writer is killed at any point.
//
// A writer killed before the rename leaves its temporary file behind (the target is untouched). With
// the default temporary name ".<target name>.tmp-<pid>-<nanoseconds>-<random>" such files are found by
// stale_temp_files() and removed by remove_stale_temp_files(), which skip files of live processes;
// owners of a target call the latter at start-up so that leftovers do not pile up.

enum class ReplaceStep {
    create_temp,  // opening the temporary file
    write,        // writing the bytes (and setting the mode)
    sync_file,    // fsync of the temporary file
    close,        // closing the temporary file
    rename,       // renaming it over the target
    sync_folder,  // fsync of the folder: the target already holds the new content, only durability is in doubt
};

// "create temporary file", "write temporary file", ... (for logs; callers use their own texts).
std::string_view replace_step_name(ReplaceStep step);

struct ReplaceFailure {
    ReplaceStep step{};
    OsError os;
    std::string temp_path;
    bool temp_left = false;  // the temporary file still exists

    // "<step name> <temp or target path>: <os text>"
    Error error(std::string_view target) const;
};

inline constexpr unsigned kSecretFileMode = 0600;
inline constexpr unsigned kPlainFileMode = 0644;

struct ReplaceOptions {
    // Exact permission bits of the new file (not reduced by the umask).
    unsigned mode = kPlainFileMode;
    // The temporary file's path; empty: the default name in the target's folder. It must be in the
    // target's folder for the rename to be atomic.
    std::string temp_path;
    // Create the temporary file with O_EXCL (fail when it exists) rather than truncating it.
    bool exclusive = true;
    // Delete the temporary file when a step before the rename fails or the rename fails.
    bool remove_temp_on_failure = true;
};

std::expected<void, ReplaceFailure> replace_file(const std::string& target, std::string_view bytes,
                                                 const ReplaceOptions& options = {});

// Test seam: makes one step of replace_file fail for `target` as if the system had refused it with
// `error`, where a test cannot provoke the real failure (tests run as root, so permission bits do not
// stop them). The steps before it run, the failure is handled as the system's would be, and nothing
// after it runs. In force until cleared with std::nullopt; only calls whose target is exactly `target`
// are affected.
// `pass_first` lets that many writes of `target` through before the failure begins, and `times`
// (0: without end) stops it after that many failed writes, so a test can fail one write in the
// middle of a sequence.
struct InjectedReplaceFailure {
    std::string target;
    ReplaceStep step{};
    int error = EIO;
    unsigned pass_first = 0;
    unsigned times = 0;
};
void inject_replace_failure_for_tests(std::optional<InjectedReplaceFailure> failure);

// Temporary files of the default name for `target` whose writing process no longer runs.
std::vector<std::string> stale_temp_files(const std::string& target);
// Removes them; returns how many were removed.
std::size_t remove_stale_temp_files(const std::string& target);

// ---- Exclusive lock ---------------------------------------------------------------------------------

// What a lock's path may lead to: anything a plain open reaches, or only a regular file standing at
// the path itself (a link there fails with ELOOP and is not followed, whatever it names; a FIFO,
// device or socket with EINVAL "not a regular file", never waited on), or only such a file that has
// no further name (a hard link elsewhere fails with EMLINK "the file has further names"): for a lock
// file its holder writes to, so that what it writes there reaches no other file. A lock file that is
// only ever locked has nothing to keep from its further names (a hard-link copy of its folder).
enum class LockPath { follow_links, regular_file_only, regular_file_one_name };

// An exclusive flock(2) lock on a file, held while the object lives (and dropped by the kernel when
// the process ends, however it ends).
class FileLock {
public:
    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void release();

private:
    friend OsResult<FileLock> try_lock_exclusive(const std::string& path, unsigned mode, LockPath reach);
    friend OsResult<FileLock> try_lock_open_file(int fd);
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Opens (creating with `mode` when missing) and locks `path` without waiting. When another open
// file description holds the lock the error code is EWOULDBLOCK; see lock_is_held(). A lock file that
// is there but may only be read (a folder or file the user made read-only) is locked as it is: the
// lock holds on a file opened for reading too, only writing to it fails.
OsResult<FileLock> try_lock_exclusive(const std::string& path, unsigned mode = kPlainFileMode,
                                      LockPath reach = LockPath::follow_links);
// As try_lock_exclusive, but while another open file description holds the lock, tries again until
// `bound` has passed (failing then with EWOULDBLOCK). For locks held only for short steps.
OsResult<FileLock> lock_exclusive_within(const std::string& path, std::chrono::milliseconds bound,
                                         unsigned mode = kPlainFileMode, LockPath reach = LockPath::follow_links);
// Takes the exclusive lock of the file open at `fd` without waiting. The lock owns `fd` from then on
// and closes it when released; on failure `fd` stays the caller's.
OsResult<FileLock> try_lock_open_file(int fd);
bool lock_is_held(const OsError& e);

}  // namespace fdn
