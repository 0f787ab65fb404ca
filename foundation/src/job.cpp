// Jobs and their watchdog. The scanning of /proc and of cgroup folders is written with plain system
// calls, buffers on the stack and no allocation, because the watchdog runs it in a process forked
// from a program with many threads, where only async-signal-safe calls are allowed.
#include "foundation/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <set>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "foundation/text.hpp"

namespace fdn {

namespace {

// --- Async-signal-safe helpers (used by the watchdog too) ---

void pause_ms(long ms) {
    timespec t{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

long to_long(const char* s) {
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + (*s - '0');
    return v;
}

// Calls f(name) for every entry of the open folder but "." and "..".
template <class F>
void for_each_entry(int dirfd, F&& f) {
    alignas(8) char buf[8192];
    ::lseek(dirfd, 0, SEEK_SET);
    for (;;) {
        long n = ::syscall(SYS_getdents64, dirfd, buf, sizeof buf);
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf + at);
            at += d->d_reclen;
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            f(static_cast<const char*>(d->d_name));
        }
    }
}

// Copies the rest of the first environment entry of `fd` that starts with `prefix` into `out` (cut
// to its size); false when no entry does. Reads in pieces: an environment has no size bound.
bool find_in_environ(int fd, const char* prefix, std::size_t plen, char* out, std::size_t cap, bool* empty = nullptr) {
    if (empty) *empty = true;
    char buf[4096];
    std::size_t pos = 0;    // characters of the current entry seen
    bool matching = true;   // the entry matched the prefix so far
    std::size_t len = 0;    // characters copied to out
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (empty) *empty = false;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == '\0') {
                if (matching && pos >= plen) {
                    out[len] = '\0';
                    return true;
                }
                pos = 0;
                matching = true;
                len = 0;
                continue;
            }
            if (matching) {
                if (pos < plen) {
                    if (c != prefix[pos]) matching = false;
                } else if (len + 1 < cap) {
                    out[len++] = c;
                }
            }
            ++pos;
        }
    }
    if (matching && pos >= plen) {
        out[len] = '\0';
        return true;
    }
    return false;
}

// Writes "<a>/<b>" into out; false when it does not fit.
bool join(char* out, std::size_t cap, const char* a, const char* b) {
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la + 1 + lb + 1 > cap) return false;
    std::memcpy(out, a, la);
    out[la] = '/';
    std::memcpy(out + la + 1, b, lb + 1);
    return true;
}

// Whether the process of folder `name`, whose environment read empty, is amid an exec: from the
// moment the new program's memory replaces the old until its arguments are laid out, the kernel shows
// no environment and no command line, so a mark cannot be seen then. A process that left its
// environment empty shows its command line; a kernel thread (its flags say so) and a zombie show
// neither, for good.
bool amid_exec(int procfd, const char* name) {
    char path[64];
    if (!join(path, sizeof path, name, "cmdline")) return false;
    int fd = ::openat(procfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    ::close(fd);
    if (n != 0) return false;
    if (!join(path, sizeof path, name, "stat")) return false;
    fd = ::openat(procfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t len = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (len <= 0) return false;
    buf[len] = '\0';
    // "<pid> (<name>) <state> <ppid> <pgrp> <session> <tty> <tpgid> <flags> ..."
    const char* at = std::strrchr(buf, ')');
    if (at == nullptr) return false;
    // By hand, as the watchdog may call it: the state, then the sixth field after it.
    if (at[1] != ' ' || at[2] == '\0') return false;
    const char state = at[2];
    const char* field = at + 3;
    for (int skipped = 0; skipped < 5; ++skipped) {
        field = std::strchr(field + 1, ' ');
        if (field == nullptr) return false;
    }
    unsigned long flags = 0;
    for (++field; *field >= '0' && *field <= '9'; ++field) flags = flags * 10 + static_cast<unsigned long>(*field - '0');
    constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
    return state != 'Z' && state != 'X' && (flags & kKernelThread) == 0;
}

// Calls found(pid, rest) for every process of user `uid` (not us, not pid <= 1) whose environment
// holds an entry starting with `prefix`; `rest` is what follows the prefix. Counts in `*unsure` the
// processes of the user amid an exec, whose marks cannot be seen now.
template <class F>
void for_each_marked(int procfd, uid_t uid, const char* prefix, F&& found, int* unsure = nullptr) {
    const pid_t self = ::getpid();
    for_each_entry(procfd, [&](const char* name) {
        if (!all_digits(name)) return;
        const long pid = to_long(name);
        if (pid <= 1 || pid == self) return;
        struct stat st {};
        if (::fstatat(procfd, name, &st, 0) != 0 || st.st_uid != uid) return;
        char path[64];
        if (!join(path, sizeof path, name, "environ")) return;
        int fd = ::openat(procfd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char rest[256];
        bool empty = false;
        const bool has = find_in_environ(fd, prefix, std::strlen(prefix), rest, sizeof rest, &empty);
        ::close(fd);
        if (has) found(static_cast<pid_t>(pid), static_cast<const char*>(rest));
        else if (empty && unsure != nullptr && amid_exec(procfd, name)) ++*unsure;
    });
}

// SIGKILL to every marked process `match(rest)` accepts, in rounds until a round finds none and
// sees no process of the user amid an exec (a process may fork while the round runs, and one that
// left its group and was amid an exec as the round passed it shows its mark only once the exec is
// through); `killed(pid)` hears of each.
template <class M, class K>
void kill_marked(uid_t uid, const char* prefix, M&& match, K&& killed) {
    int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (procfd < 0) return;
    for (int round = 0; round < 200; ++round) {
        int hits = 0;
        int unsure = 0;
        for_each_marked(
            procfd, uid, prefix,
            [&](pid_t pid, const char* rest) {
                if (!match(rest)) return;
                if (::kill(pid, SIGKILL) == 0) {
                    ++hits;
                    killed(pid);
                }
            },
            &unsure);
        if (hits == 0 && unsure == 0) break;
        pause_ms(5);
    }
    ::close(procfd);
}

// Kills everything in the cgroup folder `name` below `parentfd`, waits (bounded) until it is empty
// and removes it.
void close_cgroup(int parentfd, const char* name) {
    char path[512];
    if (!join(path, sizeof path, name, "cgroup.kill")) return;
    int fd = ::openat(parentfd, path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)!::write(fd, "1", 1);
        ::close(fd);
    }
    for (int i = 0; i < 2000; ++i) {
        if (::unlinkat(parentfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
        pause_ms(5);
    }
}

// Closes every job folder below an owner's cgroup folder, then the folder itself.
void close_owner_cgroup(const char* owner_dir) {
    int fd = ::open(owner_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    for (int round = 0; round < 3; ++round)
        for_each_entry(fd, [&](const char* name) {
            if (std::strncmp(name, "job-", 4) == 0) close_cgroup(fd, name);
        });
    ::close(fd);
    for (int i = 0; i < 200 && ::rmdir(owner_dir) != 0 && errno == EBUSY; ++i) pause_ms(5);
}

// --- The rest runs in the owner ---

struct ProcStat {
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    unsigned long long start = 0;
};

std::optional<ProcStat> proc_stat(long pid) {
    auto text = read_regular_file("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!text) return std::nullopt;
    auto close_paren = text->rfind(')');
    if (close_paren == std::string::npos) return std::nullopt;
    ProcStat s;
    // state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    // priority nice threads itrealvalue starttime
    if (std::sscanf(text->c_str() + close_paren + 1,
                    " %c %ld %ld %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &s.state,
                    &s.ppid, &s.pgrp, &s.start) != 4)
        return std::nullopt;
    return s;
}

std::string boot_id() {
    auto text = read_regular_file("/proc/sys/kernel/random/boot_id", 128);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

// "<pid>.<start>" names the owner's process for as long as it lives; the serial tells apart hosts of
// one process.
bool owner_alive(long pid, unsigned long long start) {
    auto s = proc_stat(pid);
    return s && s->state != 'Z' && s->start == start;
}

// Parses "<pid>.<start>.<serial>" at the front of `text`; false when it is not that.
bool parse_owner(std::string_view text, long& pid, unsigned long long& start) {
    auto dot1 = text.find('.');
    if (dot1 == std::string_view::npos) return false;
    auto dot2 = text.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos) return false;
    const std::string p(text.substr(0, dot1)), s(text.substr(dot1 + 1, dot2 - dot1 - 1));
    if (!all_digits(p.c_str()) || !all_digits(s.c_str())) return false;
    pid = to_long(p.c_str());
    start = std::strtoull(s.c_str(), nullptr, 10);
    return pid > 0;
}

bool owner_dead(std::string_view owner_text) {
    long pid = 0;
    unsigned long long start = 0;
    if (!parse_owner(owner_text, pid, start)) return false;  // not ours to judge
    return !owner_alive(pid, start);
}

// The cgroup v2 folder we are in, when one can be made below it and processes moved there.
std::optional<std::string> delegated_cgroup() {
    auto mounts = read_regular_file("/proc/self/mounts", 1 << 20);
    auto own = read_regular_file("/proc/self/cgroup", 1 << 16);
    if (!mounts || !own) return std::nullopt;
    std::string mount;
    for (std::string_view rest = *mounts; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        auto a = line.find(' ');
        if (a == std::string_view::npos) continue;
        auto b = line.find(' ', a + 1);
        if (b == std::string_view::npos) continue;
        auto c = line.find(' ', b + 1);
        if (line.substr(b + 1, c - b - 1) == "cgroup2") {
            mount = std::string(line.substr(a + 1, b - a - 1));
            break;
        }
    }
    if (mount.empty()) return std::nullopt;
    std::string path;
    for (std::string_view rest = *own; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.starts_with("0::")) path = std::string(line.substr(3));
    }
    if (path.empty() || path.find("..") != std::string::npos) return std::nullopt;
    std::string dir = mount + (path == "/" ? "" : path);
    // Moving a process needs write access to cgroup.procs of the common ancestor, our own folder.
    if (::access(dir.c_str(), W_OK) != 0 || ::access((dir + "/cgroup.procs").c_str(), W_OK) != 0) return std::nullopt;
    return dir;
}

std::atomic<unsigned> g_host_serial{0};

}  // namespace

struct JobHost::State {
    JobHostOptions options;
    JobForm form = JobForm::marks;
    std::string owner_id;    // "<pid>.<start>.<serial>"
    std::string mark_prefix; // "LW_JOB=<name>:<owner id>:"
    std::string cgroup_dir;  // the owner's cgroup folder (cgroup form)
    std::string boot;
    uid_t uid = ::geteuid();
    std::vector<std::string> left;
    std::atomic<unsigned> next_job{0};
    int watch_fd = -1;
    pid_t watchdog = -1;
    std::mutex kept_mutex;
    std::vector<std::unique_ptr<Job>> kept;
};

struct Job::State {
    std::shared_ptr<JobHost> host;
    JobHost::State* hs = nullptr;
    std::string name;          // "job-<n>"
    std::string mark;          // "<name>:<owner id>:<n>"
    std::string mark_rest;     // "<n>"
    int procs_fd = -1;
    std::string record_path;
};

namespace {

// What dead owners of our name left: their cgroups, their marked processes and their records.
void close_left_by_dead(JobHost::State& s, const std::optional<std::string>& base_cgroup) {
    const std::string name_prefix = "lw-" + s.options.owner_name + "-";
    if (base_cgroup) {
        int fd = ::open(base_cgroup->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            std::vector<std::string> dead;
            for_each_entry(fd, [&](const char* entry) {
                std::string_view n(entry);
                if (!n.starts_with(name_prefix)) return;
                std::string owner(n.substr(name_prefix.size()));
                for (char& c : owner)
                    if (c == '-') c = '.';
                if (owner_dead(owner)) dead.emplace_back(entry);
            });
            ::close(fd);
            for (const auto& d : dead) close_owner_cgroup((*base_cgroup + "/" + d).c_str());
        }
    }
    const std::string prefix = std::string(Job::kMarkName) + "=" + s.options.owner_name + ":";
    kill_marked(
        s.uid, prefix.c_str(),
        [](const char* rest) {
            std::string_view r(rest);
            return owner_dead(r.substr(0, r.find(':')));
        },
        [](pid_t) {});
    if (s.options.records_dir.empty()) return;
    int fd = ::open(s.options.records_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<std::string> names;
    for_each_entry(fd, [&](const char* entry) {
        if (std::string_view(entry).ends_with(".job")) names.emplace_back(entry);
    });
    ::close(fd);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        const std::string path = s.options.records_dir + "/" + n;
        auto text = read_regular_file(path, 1 << 20);
        if (!text) continue;
        auto nl = text->find('\n');
        if (nl == std::string::npos) continue;
        const bool other_boot = text->substr(0, nl) != s.boot;
        if (!other_boot && !owner_dead(n)) continue;  // a live owner's
        s.left.push_back(text->substr(nl + 1));
        ::unlink(path.c_str());
    }
}

// Closes every descriptor from `first` up.
void close_from(int first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, 0u) == 0) return;
    rlimit limit{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(limit.rlim_cur)
                         : 1L << 20;
    for (long fd = first; fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The watchdog, in a child forked from the owner without exec. It holds a copy of every descriptor
// the owner had at the fork, locks included (a state root's, an instance lock), so it drops them
// first of all and only then tells the owner, which waits for that word before it goes on: however
// late the child runs, nothing of the owner's is held here once the owner serves.
[[noreturn]] void run_watchdog(int read_fd, int ready_fd, unsigned delay_ms, const char* cgroup_dir,
                               const char* prefix, uid_t uid) {
    if (delay_ms > 0) pause_ms(delay_ms);
    const int high_read = ::fcntl(read_fd, F_DUPFD, 5);
    const int high_ready = ::fcntl(ready_fd, F_DUPFD, 5);
    if (high_read < 0 || high_ready < 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR);
    for (int i = 0; i < 3; ++i) null >= 0 ? ::dup2(null, i) : ::close(i);
    ::dup2(high_read, 3);
    ::dup2(high_ready, 4);
    close_from(5);
    const char word = 'r';
    while (::write(4, &word, 1) < 0 && errno == EINTR) {
    }
    ::close(4);

    ::setsid();
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_NAME, "lw-job-watch");
    char c;
    for (;;) {
        ssize_t n = ::read(3, &c, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (cgroup_dir[0]) close_owner_cgroup(cgroup_dir);
    kill_marked(uid, prefix, [](const char*) { return true; }, [](pid_t) {});
    ::_exit(0);
}

// How long an owner waits for its watchdog's word: a child on a busy machine may wait a while for a
// processor, and the owner must not go on while the child may still hold its descriptors.
constexpr int kWatchdogReadyMs = 30'000;

// Waits for the watchdog's word on `fd`: empty when it came, else why the watchdog is not there.
std::optional<std::string> await_watchdog(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogReadyMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return "it did not start within " + std::to_string(kWatchdogReadyMs / 1000) + " s";
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno_text(errno);
        if (ready == 0) continue;
        char word = 0;
        const ssize_t n = ::read(fd, &word, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1) return std::nullopt;
        return n == 0 ? std::string("it ended as it started") : errno_text(errno);
    }
}

}  // namespace

JobHost::JobHost(std::unique_ptr<State> state) : state_(std::move(state)) {}

JobHost::~JobHost() {
    {
        // Kept jobs end with their host.
        std::lock_guard lock(state_->kept_mutex);
        state_->kept.clear();
    }
    if (!state_->cgroup_dir.empty()) close_owner_cgroup(state_->cgroup_dir.c_str());
    if (state_->watch_fd >= 0) ::close(state_->watch_fd);
    if (state_->watchdog > 0)
        while (::waitpid(state_->watchdog, nullptr, 0) < 0 && errno == EINTR) {
        }
}

JobForm JobHost::form() const { return state_->form; }
const std::vector<std::string>& JobHost::left_records() const { return state_->left; }

Result<std::shared_ptr<JobHost>> JobHost::open(JobHostOptions options) {
    const auto& name = options.owner_name;
    if (name.empty() || name.find_first_of(":/.\n=") != std::string::npos || name.find('\0') != std::string::npos)
        return fail("job owner name must be a plain word: " + shown_text(name));
    auto s = std::make_unique<State>();
    s->options = std::move(options);
    auto self = proc_stat(::getpid());
    if (!self) return fail("cannot read our own process start time");
    s->owner_id = std::to_string(::getpid()) + "." + std::to_string(self->start) + "." + std::to_string(++g_host_serial);
    s->mark_prefix = std::string(Job::kMarkName) + "=" + s->options.owner_name + ":" + s->owner_id + ":";
    s->boot = boot_id();
    if (!s->options.records_dir.empty())
        if (auto made = create_folders(s->options.records_dir, 0700); !made)
            return fail(made.error().in("cannot create job records folder " + s->options.records_dir));

    const auto base = delegated_cgroup();
    if (base && s->options.use_cgroup) {
        std::string dashed = s->owner_id;
        for (char& c : dashed)
            if (c == '.') c = '-';
        const std::string owner_dir = *base + "/lw-" + s->options.owner_name + "-" + dashed;
        if (::mkdir(owner_dir.c_str(), 0755) == 0) {
            if (::access((owner_dir + "/cgroup.kill").c_str(), W_OK) == 0) {
                s->form = JobForm::cgroup;
                s->cgroup_dir = owner_dir;
            } else {
                ::rmdir(owner_dir.c_str());
            }
        }
    }
    if (s->form == JobForm::marks) {
        // Orphans of a job come to us rather than to init, so they stay below us by parent ids.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail("cannot become a child subreaper: " + errno_text(errno));
    }
    close_left_by_dead(*s, base);

    if (s->options.watchdog) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail("cannot start the job watchdog: " + errno_text(errno));
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            const int err = errno;
            ::close(p[0]);
            ::close(p[1]);
            return fail("cannot start the job watchdog: " + errno_text(err));
        }
        const uid_t uid = s->uid;
        const char* cg = s->cgroup_dir.c_str();
        const char* prefix = s->mark_prefix.c_str();
        const unsigned delay_ms = forked_child_delay_ms();
        pid_t pid = ::fork();
        if (pid < 0) {
            int err = errno;
            for (int fd : {p[0], p[1], ready[0], ready[1]}) ::close(fd);
            if (!s->cgroup_dir.empty()) ::rmdir(s->cgroup_dir.c_str());
            return fail("cannot start the job watchdog: " + errno_text(err));
        }
        if (pid == 0) run_watchdog(p[0], ready[1], delay_ms, cg, prefix, uid);
        ::close(p[0]);
        ::close(ready[1]);
        auto missing = await_watchdog(ready[0]);
        ::close(ready[0]);
        if (missing) {
            ::close(p[1]);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (!s->cgroup_dir.empty()) ::rmdir(s->cgroup_dir.c_str());
            return fail("cannot start the job watchdog: " + *missing);
        }
        s->watch_fd = p[1];
        s->watchdog = pid;
    }
    return std::shared_ptr<JobHost>(new JobHost(std::move(s)));
}

Result<std::unique_ptr<Job>> JobHost::create_job(std::string record) {
    auto js = std::make_unique<Job::State>();
    js->host = shared_from_this();
    js->hs = state_.get();
    const std::string n = std::to_string(++state_->next_job);
    js->name = "job-" + n;
    js->mark_rest = n;
    js->mark = state_->options.owner_name + ":" + state_->owner_id + ":" + n;
    if (state_->form == JobForm::cgroup) {
        const std::string dir = state_->cgroup_dir + "/" + js->name;
        if (::mkdir(dir.c_str(), 0755) != 0) {
            const int err = errno;
            return fail("cannot create job cgroup " + dir + ": " + errno_text(err), is_shortage(err) ? 503 : 0);
        }
        js->procs_fd = ::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (js->procs_fd < 0) {
            int err = errno;
            ::rmdir(dir.c_str());
            return fail("cannot open job cgroup " + dir + ": " + errno_text(err), is_shortage(err) ? 503 : 0);
        }
    }
    if (!state_->options.records_dir.empty()) {
        js->record_path = state_->options.records_dir + "/" + state_->owner_id + "." + n + ".job";
        ReplaceOptions secret;
        secret.mode = 0600;
        if (auto written = replace_file(js->record_path, state_->boot + "\n" + record, secret); !written) {
            std::unique_ptr<Job> dropped(new Job(std::move(js)));
            // Short of descriptors, memory or disk, the starter's shortage passes: 503, as for the start.
            Error cause = written.error().error(dropped->state_->record_path);
            if (is_shortage(written.error().os.code)) cause.status = 503;
            return fail(Error::context("cannot write job record", std::move(cause)));
        }
    }
    return std::unique_ptr<Job>(new Job(std::move(js)));
}

void JobHost::keep(std::unique_ptr<Job> job) {
    if (!job || job->state_->hs != state_.get()) return;
    // The host holds the job now; the job's hold on the host would keep both alive for ever.
    job->state_->host.reset();
    // Nothing joins the job any more: its child is gone.
    if (job->state_->procs_fd >= 0) {
        ::close(job->state_->procs_fd);
        job->state_->procs_fd = -1;
    }
    std::lock_guard lock(state_->kept_mutex);
    // Kept jobs whose processes have all ended are dropped here, so that what the host holds grows
    // with what still runs, not with every child it ever kept a job for.
    std::set<std::string> running;
    if (state_->form == JobForm::marks && !state_->kept.empty()) {
        int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procfd >= 0) {
            for_each_marked(procfd, state_->uid, state_->mark_prefix.c_str(),
                            [&](pid_t, const char* rest) { running.insert(rest); });
            ::close(procfd);
        }
    }
    std::erase_if(state_->kept, [&](const std::unique_ptr<Job>& kept) {
        if (state_->form == JobForm::marks) return !running.contains(kept->state_->mark_rest);
        auto events = read_regular_file(state_->cgroup_dir + "/" + kept->state_->name + "/cgroup.events", 4096);
        return events && events->find("populated 0") != std::string::npos;
    });
    state_->kept.push_back(std::move(job));
}

std::size_t JobHost::kept_jobs() const {
    std::lock_guard lock(state_->kept_mutex);
    return state_->kept.size();
}

Job::Job(std::unique_ptr<State> state) : state_(std::move(state)) {}

Job::~Job() {
    close(0);
    if (state_->procs_fd >= 0) ::close(state_->procs_fd);
    if (state_->hs->form == JobForm::cgroup) {
        int fd = ::open(state_->hs->cgroup_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            close_cgroup(fd, state_->name.c_str());
            ::close(fd);
        }
    }
    if (!state_->record_path.empty()) ::unlink(state_->record_path.c_str());
}

const std::string& Job::mark() const { return state_->mark; }
int Job::cgroup_procs_fd() const { return state_->procs_fd; }
std::shared_ptr<JobHost> Job::host() const { return state_->host; }

void Job::close(int leader) {
    const pid_t self = ::getpid();
    std::set<pid_t> killed;
    if (state_->hs->form == JobForm::cgroup) {
        const std::string kill_path = state_->hs->cgroup_dir + "/" + state_->name + "/cgroup.kill";
        int fd = ::open(kill_path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, "1", 1);
            ::close(fd);
        }
    }
    if (leader > 1 && leader != self) {
        for (int p : descendant_pids(leader))
            if (p > 1 && p != self && ::kill(p, SIGKILL) == 0) killed.insert(p);
        if (leader != ::getpgrp()) ::killpg(leader, SIGKILL);
    }
    const std::string& rest = state_->mark_rest;
    kill_marked(
        state_->hs->uid, state_->hs->mark_prefix.c_str(), [&](const char* r) { return rest == r; },
        [&](pid_t p) { killed.insert(p); });
    // Processes reparented to us (we are their subreaper) are ours to reap; the leader is not.
    for (pid_t p : killed) {
        if (p == leader) continue;
        auto st = proc_stat(p);
        if (st && st->ppid == self)
            while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    // Orphans of the job's group that ended before: their zombies have no environment left.
    if (leader > 1) {
        int procfd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (procfd >= 0) {
            std::vector<pid_t> zombies;
            for_each_entry(procfd, [&](const char* n) {
                if (!all_digits(n)) return;
                const long p = to_long(n);
                if (p == leader) return;
                auto st = proc_stat(p);
                if (st && st->state == 'Z' && st->ppid == self && st->pgrp == leader) zombies.push_back(static_cast<pid_t>(p));
            });
            ::close(procfd);
            for (pid_t p : zombies) ::waitpid(p, nullptr, WNOHANG);
        }
    }
}

}  // namespace fdn
