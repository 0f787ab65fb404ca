#include "main/state_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <filesystem>
#include <optional>

#include "service_core/support_readers.hpp"

namespace rediru {

namespace {

// The holder's process id as it wrote it: decimal digits and a line break.
constexpr std::size_t kLockTextBound = 64;

std::optional<unsigned long> holder_of(const std::string& path) {
    // A lock file this start could only open for reading, its holder most likely could not write
    // either: the id there is of some start before it, and its process may be any other by now.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
    auto text = fdn::read_regular_file(path, kLockTextBound);
    if (!text) return std::nullopt;
    const std::string_view digits = std::string_view(*text).substr(0, text->find_last_not_of("\n ") + 1);
    unsigned long pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec != std::errc{} || end != digits.data() + digits.size() || pid == 0) return std::nullopt;
    // An id of no live process is of a holder before this one.
    if (pid > static_cast<unsigned long>(std::numeric_limits<pid_t>::max()) ||
        (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
        return std::nullopt;
    return pid;
}

fdn::Error refused(std::string text) {
    return fdn::Error("re-diru: fatal: state: " + std::move(text), 0, std::string(kStateRootInUse));
}

}  // namespace

fdn::Result<fdn::FileLock> lock_state_root(const std::string& state_root) {
    const std::filesystem::path root(state_root);
    const std::string what = "re-diru: fatal: state: cannot lock the state root " + path_text(root);
    const std::string path = (root / kStateLockFile).native();
    if (auto made = fdn::create_folders((root / "state").native()); !made)
        return fdn::fail(made.error()
                             .in(what + ": cannot make " + path_text(root / "state"))
                             .with_status(0, std::string(kStateRootInUse)));
    auto lock = fdn::try_lock_exclusive(path, 0644, fdn::LockPath::regular_file_one_name);
    if (!lock && fdn::lock_is_held(lock.error())) {
        // The holder names itself right after taking the lock; a start that comes in between, or a
        // holder that could not write, leaves the id out.
        const auto pid = holder_of(path);
        return fdn::fail(refused("the state root " + path_text(root) + " is in use by another re-diru" +
                                 (pid ? " (process " + std::to_string(*pid) + ")" : std::string()) +
                                 "; this start changed nothing"));
    }
    if (!lock)
        return fdn::fail(lock.error().in(what + ": " + path_text(path)).with_status(0, std::string(kStateRootInUse)));
    const std::string text = std::to_string(::getpid()) + "\n";
    // A failed write leaves the lock in force; only the next start's message misses the id. So does
    // a lock file the user may only read, which is locked as it is.
    if (::ftruncate(lock->fd(), 0) == 0) (void)!::pwrite(lock->fd(), text.data(), text.size(), 0);
    return std::move(*lock);
}

}  // namespace rediru
