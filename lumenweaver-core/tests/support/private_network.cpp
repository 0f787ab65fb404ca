#include "support/private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace lwcore::test {
namespace {

NetworkIsolation g_isolation = NetworkIsolation::MachinePortLock;

// Set in a test program that was started again inside its namespaces.
constexpr const char* kInsideMark = "LWTEST_IN_PRIVATE_NETWORK";
// The lock that stands in for a private network when namespaces are refused.
constexpr const char* kPortLockFile = "/tmp/lwcore-tests-port3512.lock";

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool write_text(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new network namespace has only its loopback interface, and that one down. Async-signal-safe: it
// also runs in a child cloned from a process with threads. Returns 0 or the errno.
int loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    ifreq req{};
    const char name[] = "lo";
    std::memcpy(req.ifr_name, name, sizeof name);
    int err = 0;
    if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) err = errno;
    if (err == 0) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) err = errno;
    }
    ::close(fd);
    return err;
}

// Root (here and in CI) moves this very process into a new network namespace.
bool unshare_as_root(std::string& why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        why = errno_text("unshare", errno);
        return false;
    }
    if (int err = loopback_up()) {
        why = errno_text("bringing up lo", err);
        return false;
    }
    return true;
}

// Anyone else needs a user namespace for rights over the new network namespace, and a process with
// threads (the web engine starts one as its library loads) cannot enter a new user namespace itself.
// So a child is cloned into both namespaces, brings its loopback up while it still holds the rights
// there, and executes this program again, marked as inside; this process waits for it and ends with
// its exit code. Returns only when the namespaces could not be made.
bool restart_inside(char** argv, std::string& why) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        why = errno_text("pipe", errno);
        return false;
    }
    ::setenv(kInsideMark, "1", 1);
    const pid_t parent = ::getpid();
    const long pid = ::syscall(SYS_clone, CLONE_NEWUSER | CLONE_NEWNET | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) {
        // Only async-signal-safe calls until the program is executed again.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(125);
        char c;
        int err = ::read(go[0], &c, 1) == 1 ? 0 : EPROTO;
        if (err == 0) err = loopback_up();
        if (err == 0) {
            ::execv("/proc/self/exe", argv);
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(125);
    }
    const int clone_errno = errno;
    ::close(go[0]);
    ::close(report[1]);
    if (pid < 0) {
        ::unsetenv(kInsideMark);
        why = errno_text("clone", clone_errno);
        return false;
    }
    // The child's ids map to this process's own; without a map they would read as nobody. The group
    // map needs setgroups denied first.
    const std::string proc = "/proc/" + std::to_string(pid);
    const bool mapped = write_text(proc + "/setgroups", "deny") &&
                        write_text(proc + "/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
                        write_text(proc + "/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    const int map_errno = errno;
    if (mapped) (void)!::write(go[1], "x", 1);
    ::close(go[1]);
    int child_err = 0;
    const bool failed = ::read(report[0], &child_err, sizeof child_err) == sizeof child_err;
    ::close(report[0]);
    int status = 0;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
    if (!mapped || failed) {
        ::unsetenv(kInsideMark);
        why = !mapped ? errno_text("mapping the user ids", map_errno) : errno_text("namespace child", child_err);
        return false;
    }
    std::fflush(nullptr);
    std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

}  // namespace

NetworkIsolation enter_private_network(char** argv) {
    if (const char* inside = std::getenv(kInsideMark); inside && std::string_view(inside) == "1")
        return g_isolation = NetworkIsolation::PrivateNamespace;
    std::string why = "LWTEST_PRIVATE_NETWORK=off";
    const char* wanted = std::getenv("LWTEST_PRIVATE_NETWORK");
    if (wanted == nullptr || std::string_view(wanted) != "off") {
        if (::geteuid() == 0 && unshare_as_root(why)) return g_isolation = NetworkIsolation::PrivateNamespace;
        (void)restart_inside(argv, why);
    }
    std::fprintf(stderr,
                 "[test] no private network namespace (%s): waiting for the machine-wide port lock %s; the "
                 "tests that use port 3512 run one at a time and fail when another program holds the port\n",
                 why.c_str(), kPortLockFile);
    // Opened for reading so that any user may share the file; flock needs no write access.
    int fd = ::open(kPortLockFile, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // The descriptor stays open, and the lock held, until the process ends.
    return g_isolation = NetworkIsolation::MachinePortLock;
}

NetworkIsolation network_isolation() { return g_isolation; }

}  // namespace lwcore::test
