// Boost.Process v2 starts the child (fork, exec error report, closing inherited descriptors, working
// folder, standard streams); our initializer adds the process group and the parent-death signal.
// Waiting goes through a pidfd and waitid(WNOWAIT), so that the child stays unreaped (and its group id
// reserved) until this object lets it go: Boost's own wait reaps at once.
#define BOOST_PROCESS_USE_STD_FS 1
// Boost 1.81 uses these without including them when std::filesystem is chosen.
#include <boost/optional.hpp>
#include <boost/type_traits/remove_pointer.hpp>
#include "foundation/process.hpp"
#include "foundation/fs.hpp"
#include "foundation/job.hpp"
#include "foundation/text.hpp"
#include "foundation/executors.hpp"
#include "owned_fd.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/process/v2/default_launcher.hpp>
#include <boost/process/v2/posix/vfork_launcher.hpp>
#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/start_dir.hpp>
#include <boost/process/v2/stdio.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

extern char** environ;

namespace fdn {

namespace bp = boost::process::v2;

namespace {

// The soft open-file limit this process found at start, before raise_open_file_limit raised it;
// RLIM_INFINITY while it has not been raised (children then keep ours, which is the one found).
constinit std::atomic<rlim_t> g_found_open_files{RLIM_INFINITY};

// Runs in the child between fork and exec: only async-signal-safe calls.
struct ChildSetup {
    bool kill_with_parent = false;
    pid_t parent = 0;
    int cgroup_procs_fd = -1;
    rlim_t open_files = RLIM_INFINITY;

    boost::system::error_code on_exec_setup(bp::posix::default_launcher&, const std::filesystem::path&,
                                            const char* const*) {
        // The program gets the soft open-file limit its user set, not the one we raised for ourselves.
        if (open_files != RLIM_INFINITY) {
            rlimit files{};
            if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return {errno, boost::system::system_category()};
            if (files.rlim_cur > open_files) {
                files.rlim_cur = open_files;
                if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return {errno, boost::system::system_category()};
            }
        }
        // Into the job's cgroup before anything of the child's own runs, so nothing escapes it.
        if (cgroup_procs_fd >= 0 && ::write(cgroup_procs_fd, "0", 1) != 1)
            return {errno, boost::system::system_category()};
        if (::setpgid(0, 0) != 0) return {errno, boost::system::system_category()};
        // The mask and ignored dispositions survive exec: a child started from a thread that blocks
        // the stop signals, in a program that ignores SIGPIPE, would otherwise keep both.
        sigset_t none;
        sigemptyset(&none);
        if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) return {errno, boost::system::system_category()};
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        if (::sigaction(SIGPIPE, &dfl, nullptr) != 0) return {errno, boost::system::system_category()};
        if (kill_with_parent) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return {errno, boost::system::system_category()};
            // The parent may have gone before the request took hold.
            if (::getppid() != parent) ::_exit(128 + SIGKILL);
        }
        return {};
    }
    // The launcher would otherwise leave through exit(), running the parent's atexit handlers and
    // flushing its stdio buffers a second time in the child.
    void on_exec_error(bp::posix::default_launcher&, const std::filesystem::path&, const char* const*,
                       const boost::system::error_code&) {
        ::_exit(127);
    }
    // Boost 1.81 tests for the hook above with a call of five arguments (an error code first) and
    // makes the call above only when that one compiles; without this declaration the child exits.
    void on_exec_error(bp::posix::default_launcher&, const boost::system::error_code&, const std::filesystem::path&,
                       const char* const*, const boost::system::error_code&);
};

// Points the launcher at the environment we built.
struct ChildEnvironment {
    const char* const* env;
    boost::system::error_code on_setup(bp::posix::default_launcher& launcher, const std::filesystem::path&,
                                       const char* const*) {
        launcher.env = env;
        return {};
    }
};

using detail::Fd;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The launcher, once the child is started, opens a pidfd of its own for the handle it returns and only
// then asks the event loop for the loop's descriptors: when those are not to be had, the exception
// leaves that pidfd open with nobody to close it. And a pidfd it cannot open goes to the loop as -1,
// which the loop refuses as "Bad file descriptor", though the child started well.
//
// This service of the launch's event loop acts in the parent the moment the child has started, before
// the launcher goes on: it makes the loop's descriptors, and then opens the pidfd we keep. A shortage of
// the first comes out of the launcher as an exception before the launcher has opened anything; the
// second is the start's own failure. Once both are had, whatever the launcher's handle lacks does not
// touch the child, which we watch through our own pidfd.
class ParentAfterStart final : public boost::asio::execution_context::service {
public:
    static inline boost::asio::execution_context::id id;

    ParentAfterStart(boost::asio::execution_context& context, boost::asio::io_context& loop,
                     const bp::posix::default_launcher& launcher, Fd& pidfd, int& pidfd_error)
        : service(context), loop_(loop), launcher_(launcher), pidfd_(pidfd), pidfd_error_(pidfd_error) {}

private:
    void shutdown() override {}

    void notify_fork(boost::asio::execution_context::fork_event event) override {
        // Nothing in the child, which shares our memory until it execs (vfork), nor when none started.
        if (event != boost::asio::execution_context::fork_parent || launcher_.pid <= 0) return;
        // A descriptor object of the loop brings the loop's own descriptors with it.
        boost::asio::posix::stream_descriptor made_now(loop_);
        pidfd_ = Fd(pidfd_open(launcher_.pid));
        if (pidfd_.fd < 0) pidfd_error_ = errno;
    }

    boost::asio::io_context& loop_;
    const bp::posix::default_launcher& launcher_;
    Fd& pidfd_;
    int& pidfd_error_;
};

std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::map<std::string, std::string> vars;
    if (spec.inherit_environment) {
        for (char** e = environ; e && *e; ++e) {
            std::string_view kv(*e);
            auto eq = kv.find('=');
            if (eq == std::string_view::npos || eq == 0) continue;
            vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
        }
    }
    for (const auto& name : spec.unset_env) vars.erase(name);
    for (const auto& [name, value] : spec.set_env) vars[name] = value;
    std::vector<std::string> out;
    out.reserve(vars.size());
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

Result<std::filesystem::path> resolve_program(const ProcessSpec& spec, const std::vector<std::string>& env) {
    if (spec.program.empty()) return fail("no program given");
    if (spec.program.find('/') != std::string::npos) {
        std::error_code ec;
        auto abs = std::filesystem::absolute(spec.program, ec);
        if (ec) return fail(ec.message());
        return abs;
    }
    std::string path_value;
    bool have_path = false;
    for (const auto& kv : env) {
        if (kv.starts_with("PATH=")) {
            path_value = kv.substr(5);
            have_path = true;
        }
    }
    if (!have_path) {
        const char* ours = ::getenv("PATH");
        path_value = ours ? ours : "/usr/local/bin:/usr/bin:/bin";
    }
    // An empty or relative entry would be looked up from our working folder (see ProcessSpec).
    std::string absolute_entries;
    for (std::string_view rest = path_value;;) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (entry.starts_with('/')) {
            if (!absolute_entries.empty()) absolute_entries += ':';
            absolute_entries += entry;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (absolute_entries.empty()) return fail("not found in PATH");
    std::vector<bp::environment::key_value_pair> lookup_env{bp::environment::key_value_pair("PATH", absolute_entries)};
    auto found = bp::environment::find_executable(spec.program, lookup_env);
    if (found.empty()) return fail("not found in PATH");
    return found;
}

// A failure of the system call `what` with errno `code`: 503 when the system is short of descriptors
// or memory, which is the service's shortage and passes, never the caller's fault.
Error system_failure(const std::string& what, int code) {
    return Error(what + ": " + errno_text(code), is_shortage(code) ? 503 : 0);
}

Result<Fd> open_output(const Output& out) {
    switch (out.kind) {
        case Output::Kind::inherit: return Fd();
        case Output::Kind::discard: {
            int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (fd < 0) return fail(system_failure("cannot open /dev/null", errno));
            return Fd(fd);
        }
        case Output::Kind::append_file: {
            int fd = ::open(out.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) return fail(system_failure("cannot open " + out.path, errno));
            return Fd(fd);
        }
        case Output::Kind::capture: return Fd();  // set up by the caller
    }
    return Fd();
}

// exec, chdir and open end a text at its first NUL byte, so a ProcessSpec holding one would start something
// other than it says: it is refused whole, before anything is opened or started. Values of the
// environment are not shown, as they may be secrets.
Result<> check_no_nul(const ProcessSpec& spec) {
    auto holds = [](std::string_view t) { return t.find('\0') != std::string_view::npos; };
    auto refuse = [](const std::string& what, std::string_view text) -> Result<> {
        return fail(what + " holds a NUL byte: " + shown_text(text), 0, std::string(kNulByteCode));
    };
    if (holds(spec.program)) return refuse("program", spec.program);
    for (std::size_t i = 0; i < spec.args.size(); ++i)
        if (holds(spec.args[i])) return refuse("argument " + std::to_string(i + 1), spec.args[i]);
    if (holds(spec.working_dir)) return refuse("working folder", spec.working_dir);
    for (const auto& [name, value] : spec.set_env)
        if (holds(name) || holds(value))
            return fail("environment variable " + shown_text(name) + " holds a NUL byte", 0, std::string(kNulByteCode));
    for (const Output* out : {&spec.stdout_to, &spec.stderr_to})
        if (holds(out->path)) return refuse("output file", out->path);
    return {};
}

struct Started {
    pid_t pid;
    Fd pidfd;
    std::unique_ptr<Job> job;
    Fd input;        // our end of the child's standard input (Input::pipe)
    Fd captured[2];  // our ends of the captured standard output and error
};

Result<> make_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(system_failure("cannot make a pipe", errno));
    read_end = Fd(p[0]);
    write_end = Fd(p[1]);
    return {};
}

Result<Started> launch(const ProcessSpec& spec) {
    TRY(check_no_nul(spec));
    std::unique_ptr<Job> job;
    if (spec.job_host) job = TRY(spec.job_host->create_job(spec.job_record));
    std::vector<std::string> env = child_environment(spec);
    if (job) {
        std::erase_if(env, [](const std::string& kv) { return kv.starts_with(std::string(Job::kMarkName) + "="); });
        env.push_back(std::string(Job::kMarkName) + "=" + job->mark());
    }
    auto program = resolve_program(spec, env);
    if (!program) return fail(program.error());

    std::vector<const char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& kv : env) envp.push_back(kv.c_str());
    envp.push_back(nullptr);

    Started started{};
    Fd child_in;
    switch (spec.stdin_from) {
        case Input::null_device:
            child_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (child_in.fd < 0) return fail(system_failure("cannot open /dev/null", errno));
            break;
        case Input::inherit: break;
        case Input::pipe:
            TRY(make_pipe(child_in, started.input));
            // Our writes never wait for the child (see write_input).
            if (::fcntl(started.input.fd, F_SETFL, O_NONBLOCK) != 0)
                return fail("cannot make a pipe: " + errno_text(errno));
            break;
    }
    const Output* outputs[2] = {&spec.stdout_to, &spec.stderr_to};
    Fd child_out[2];
    int child_fd[2] = {STDOUT_FILENO, STDERR_FILENO};
    for (int i = 0; i < 2; ++i) {
        if (outputs[i]->kind == Output::Kind::capture) TRY(make_pipe(started.captured[i], child_out[i]));
        else child_out[i] = TRY(open_output(*outputs[i]));
        if (child_out[i].fd >= 0) child_fd[i] = child_out[i].fd;
    }

    boost::system::error_code ec;
    // vfork, not fork: the launcher allocates in the child before exec, and a forked child of a
    // program whose other threads may hold an allocator's lock at that moment can wait on it for ever
    // (the sanitizers' allocator is not fork-safe; seen as a shell whose start stalled). A vforked
    // child shares our memory while this thread waits, so a lock another thread holds is let go.
    bp::posix::vfork_launcher launcher;
    ChildSetup setup{spec.kill_with_parent, ::getpid(), job ? job->cgroup_procs_fd() : -1, g_found_open_files.load()};
    ChildEnvironment child_env{envp.data()};
    bp::process_stdio stdio{child_in.fd >= 0 ? child_in.fd : STDIN_FILENO, child_fd[0], child_fd[1]};

    // The launcher's event loop takes descriptors of its own, and Boost reports a failure to get them
    // by throwing: with the child perhaps started already. Such a failure is a value here, and that
    // child is ended and collected (see ParentAfterStart for what happens once it has started).
    Fd pidfd;
    int pidfd_error = 0;
    std::optional<Error> thrown;
    try {
        boost::asio::io_context io;
        boost::asio::make_service<ParentAfterStart>(io, io, launcher, pidfd, pidfd_error);
        auto exec = io.get_executor();
        auto proc = [&] {
            if (spec.working_dir.empty()) return launcher(exec, ec, *program, spec.args, child_env, stdio, setup);
            return launcher(exec, ec, *program, spec.args, child_env, stdio, bp::process_start_dir(spec.working_dir),
                            setup);
        }();
        // We manage waiting ourselves from here on (see the note at the top).
        if (!ec) (void)proc.detach();
    } catch (const boost::system::system_error& e) {
        thrown = system_failure("cannot start the launcher", e.code().value());
    } catch (const std::bad_alloc&) {
        thrown = system_failure("cannot start the launcher", ENOMEM);
    } catch (const std::exception& e) {
        thrown = Error(std::string("cannot start the launcher: ") + e.what());
    }
    const pid_t pid = launcher.pid;
    const auto collect = [pid](bool kill_first) {
        if (pid <= 0) return;
        if (kill_first) ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    };
    // A child we cannot watch is ended; what the launcher threw after that is its echo of the shortage.
    if (pidfd_error != 0) {
        collect(true);
        return fail(system_failure("cannot watch the child", pidfd_error));
    }
    // What the launcher's own handle of a started child could not get is no failure of ours: the child
    // runs, and we hold our own pidfd of it.
    if (thrown && pidfd.fd >= 0 && !ec) thrown.reset();
    if (thrown) {
        collect(true);
        return fail(std::move(*thrown));
    }
    if (ec) {
        // The launcher reports a child that could not exec (or whose setup failed) but leaves it
        // unreaped; that child leaves at once through _exit(127) and is collected here, so that no
        // zombie stays behind.
        collect(false);
        return fail(ec.message(), is_shortage(ec.value()) ? 503 : 0);
    }
    started.pid = pid;
    started.pidfd = std::move(pidfd);
    started.job = std::move(job);
    return started;
}

// The exit code once the child has ended, without reaping it.
Result<std::optional<int>> peek_exit(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno != EINTR) return fail("cannot wait for process " + std::to_string(pid) + ": " + errno_text(errno));
    }
    if (info.si_pid == 0) return std::optional<int>();
    if (info.si_code == CLD_EXITED) return std::optional<int>(info.si_status);
    return std::optional<int>(128 + info.si_status);
}

// Waits until the pidfd reports the end or the deadline passes.
Result<bool> wait_pidfd(int pidfd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        pollfd p{pidfd, POLLIN, 0};
        int rc = ::poll(&p, 1, timeout_ms);
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return fail("cannot wait for child: " + errno_text(errno));
    }
}

bool refuse_group(int pgid) { return pgid <= 1 || pgid == ::getpgrp(); }

Error not_started(const ProcessSpec& spec, Error cause) {
    Error e = Error::context("cannot start " + shown_text(spec.program), std::move(cause));
    // A refusal with its own code (a text holding NUL) keeps it; callers tell it apart by that.
    if (e.code.empty()) e.code = std::string(kProcessNotStarted);
    return e;
}

}  // namespace

void raise_open_file_limit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
    const rlim_t found = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return;
    rlim_t unset = RLIM_INFINITY;
    (void)g_found_open_files.compare_exchange_strong(unset, found);
}

std::string_view start_failure_cause(const Error& error, std::string_view program) {
    std::string_view text = error.text;
    const std::string prefix = "cannot start " + shown_text(program) + ": ";
    if (!text.starts_with(prefix)) return text;
    return text.substr(prefix.size());
}

int exit_code_from_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

namespace {

struct ProcStat {
    char state = 0;
    int ppid = 0;
};

// The state letter and parent id from /proc/<pid>/stat; nothing when the process is gone.
std::optional<ProcStat> read_proc_stat(int pid) {
    const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so look after the last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    if (!close_paren) return std::nullopt;
    ProcStat stat;
    if (std::sscanf(close_paren + 1, " %c %d", &stat.state, &stat.ppid) != 2) return std::nullopt;
    return stat;
}

}  // namespace

bool process_alive(int pid) {
    if (pid <= 0) return false;
    auto stat = read_proc_stat(pid);
    return stat && stat->state != 'Z';
}

bool process_stopped(int pid) {
    if (pid <= 0) return false;
    auto stat = read_proc_stat(pid);
    return stat && (stat->state == 'T' || stat->state == 't');
}

std::vector<int> descendant_pids(int pid) {
    std::multimap<int, int> children;  // parent -> child
    DIR* d = ::opendir("/proc");
    if (!d) return {};
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long p = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || p <= 0) continue;
        auto stat = read_proc_stat(static_cast<int>(p));
        if (!stat || stat->state == 'Z') continue;
        children.emplace(stat->ppid, static_cast<int>(p));
    }
    ::closedir(d);
    std::vector<int> out;
    std::vector<int> todo{pid};
    std::set<int> seen{pid};
    while (!todo.empty()) {
        int parent = todo.back();
        todo.pop_back();
        auto [b, e] = children.equal_range(parent);
        for (auto it = b; it != e; ++it) {
            if (seen.insert(it->second).second) {
                out.push_back(it->second);
                todo.push_back(it->second);
            }
        }
    }
    return out;
}

struct ChildProcess::State {
    pid_t pid = -1;
    Fd pidfd;
    std::optional<int> exit_code;
    bool reaped = false;
    // Dropped after the child is reaped: that removes the job's cgroup and record.
    std::unique_ptr<Job> job;
    bool job_outlives_child = false;
    std::string program;  // as the caller named it, for error texts
    Fd input;
    Fd captured[2];

    void reap() {
        if (reaped || pid <= 0) return;
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
};

namespace {

std::unique_ptr<ChildProcess::State> state_of(const ProcessSpec& spec, Started started) {
    auto state = std::make_unique<ChildProcess::State>();
    state->pid = started.pid;
    state->pidfd = std::move(started.pidfd);
    state->job = std::move(started.job);
    state->job_outlives_child = spec.job_outlives_child;
    state->program = spec.program;
    state->input = std::move(started.input);
    state->captured[0] = std::move(started.captured[0]);
    state->captured[1] = std::move(started.captured[1]);
    return state;
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> s) : state_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        ChildProcess old(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (!state_) return;
    bool ended = state_->exit_code.has_value();
    if (!ended) {
        auto peeked = peek_exit(state_->pid);
        ended = peeked && *peeked;
        if (!ended && !refuse_group(state_->pid)) ::killpg(state_->pid, SIGKILL);
    }
    if (state_->job && ended && state_->job_outlives_child) {
        state_->reap();
        if (auto host = state_->job->host()) host->keep(std::move(state_->job));
        return;
    }
    if (state_->job && !state_->reaped) state_->job->close(state_->pid);
    state_->reap();
}

int ChildProcess::pid() const { return state_->pid; }
int ChildProcess::process_group() const { return state_->pid; }
int ChildProcess::end_descriptor() const { return state_->pidfd.fd; }

Result<std::optional<int>> ChildProcess::poll() {
    if (state_->exit_code) return state_->exit_code;
    auto code = TRY(peek_exit(state_->pid));
    if (code) state_->exit_code = code;
    return code;
}

Result<std::optional<int>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    if (timeout.count() > 0) FDN_ASSERT_OFF_IO_THREAD("fdn::ChildProcess::wait_for");
    if (state_->exit_code) return state_->exit_code;
    TRY(wait_pidfd(state_->pidfd.fd, std::chrono::steady_clock::now() + timeout));
    return poll();
}

Result<int> ChildProcess::wait() {
    FDN_ASSERT_OFF_IO_THREAD("fdn::ChildProcess::wait");
    if (state_->exit_code) return *state_->exit_code;
    for (;;) {
        TRY(wait_pidfd(state_->pidfd.fd, std::nullopt));
        auto code = TRY(poll());
        if (code) return *code;
    }
}

Result<> ChildProcess::signal_group(int sig) {
    int pgid = state_->pid;
    if (state_->reaped) return fail("refusing to signal process group " + std::to_string(pgid) + ": the child is gone");
    if (refuse_group(pgid)) return fail("refusing to signal process group " + std::to_string(pgid));
    // The unreaped leader keeps the group id ours, even after it has ended.
    if (::killpg(pgid, sig) != 0 && errno != ESRCH)
        return fail("cannot signal process group " + std::to_string(pgid) + ": " + errno_text(errno));
    return {};
}

Result<int> ChildProcess::kill_tree() {
    FDN_ASSERT_OFF_IO_THREAD("fdn::ChildProcess::kill_tree");
    std::vector<int> tree = descendant_pids(state_->pid);
    TRY(signal_group(SIGKILL));
    for (int p : tree) {
        if (p > 1) ::kill(p, SIGKILL);
    }
    if (state_->job) state_->job->close(state_->pid);
    return wait();
}

Result<> ChildProcess::write_input(std::string_view bytes) {
    if (state_->input.fd < 0) return fail("the standard input of " + shown_text(state_->program) + " is not open to us");
    // A reader that is gone raises SIGPIPE for this thread: it is held back here and taken away, so
    // that only the write's EPIPE tells of it.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    int err = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(state_->input.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err == EPIPE && !was_pending) {
        const timespec now{0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (err == EAGAIN) return fail("the standard input of " + shown_text(state_->program) + " is full");
    if (err != 0) return fail(errno_text(err));
    return {};
}

void ChildProcess::close_input() { state_->input.reset(); }

namespace {

// Reads the captured streams until both reach their end (true) or `deadline` passes (false).
Result<bool> read_captured(ChildProcess::State& s, ChildOutput& into, std::size_t limit,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string* texts[2] = {&into.out, &into.err};
    bool* truncated[2] = {&into.out_truncated, &into.err_truncated};
    char buf[65536];
    for (;;) {
        pollfd fds[2];
        int map[2];
        int n = 0;
        for (int i = 0; i < 2; ++i) {
            if (s.captured[i].fd >= 0) {
                fds[n] = pollfd{s.captured[i].fd, POLLIN, 0};
                map[n++] = i;
            }
        }
        if (n == 0) return true;
        int timeout_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            timeout_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
        }
        int rc = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return fail("cannot read output of " + shown_text(s.program) + ": " + errno_text(errno));
        }
        if (rc == 0) return false;
        for (int k = 0; k < n; ++k) {
            if (!fds[k].revents) continue;
            const int i = map[k];
            ssize_t got = ::read(s.captured[i].fd, buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got < 0) return fail("cannot read output of " + shown_text(s.program) + ": " + errno_text(errno));
            if (got == 0) {
                s.captured[i].reset();
                continue;
            }
            std::string& text = *texts[i];
            std::size_t room = limit > text.size() ? limit - text.size() : 0;
            std::size_t keep = std::min(room, static_cast<std::size_t>(got));
            text.append(buf, keep);
            if (keep < static_cast<std::size_t>(got)) *truncated[i] = true;
        }
    }
}

}  // namespace

Result<ChildOutput> ChildProcess::collect_output(std::size_t capture_limit) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::ChildProcess::collect_output");
    close_input();
    ChildOutput output;
    TRY(read_captured(*state_, output, capture_limit, std::nullopt));
    output.exit_code = TRY(wait());
    return output;
}

namespace {

// The one reaper thread: it waits on the pidfds of released children and reaps each as it ends. It
// is never destroyed, so it may run while the program's static objects go away.
class Reaper {
public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper();
        return *reaper;
    }

    void adopt(pid_t pid, Fd pidfd, std::shared_ptr<void> held) {
        std::lock_guard lock(mu_);
        adopted_.push_back({std::move(held), pid, std::move(pidfd)});
        std::uint64_t one = 1;
        if (wake_.fd >= 0) (void)!::write(wake_.fd, &one, sizeof one);
    }

private:
    struct Adopted {
        std::shared_ptr<void> held;  // let go of last, once the child is collected and its pidfd closed
        pid_t pid;
        Fd pidfd;
    };

    // How often a reaper without its wake descriptor looks for children handed over.
    static constexpr int kLookAgainMs = 100;

    Reaper() { std::thread([this] { run(); }).detach(); }

    void run() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        pthread_setname_np(pthread_self(), "fdn-reaper");
        std::vector<Adopted> watched;
        for (;;) {
            int wake;
            {
                std::lock_guard lock(mu_);
                // The reaper may first be needed while no descriptor is free: it then goes on
                // without its wake descriptor, looking for new children every so often, until it has one.
                if (wake_.fd < 0) wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
                wake = wake_.fd;
                for (auto& a : adopted_) watched.push_back(std::move(a));
                adopted_.clear();
            }
            std::vector<pollfd> fds{{wake, POLLIN, 0}};  // poll passes over a negative descriptor
            for (const auto& w : watched) fds.push_back({w.pidfd.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), wake >= 0 ? -1 : kLookAgainMs) < 0) continue;
            if (fds[0].revents) {
                std::uint64_t count;
                (void)!::read(wake, &count, sizeof count);
            }
            for (std::size_t i = watched.size(); i-- > 0;) {
                if (!fds[i + 1].revents) continue;
                while (::waitpid(watched[i].pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
    }

    Fd wake_;
    std::mutex mu_;
    std::vector<Adopted> adopted_;
};

}  // namespace

void release_to_reaper(ChildProcess child, std::shared_ptr<void> held_until_reaped) {
    std::unique_ptr<ChildProcess::State> state = std::move(child.state_);
    if (!state || state->reaped) return;
    Reaper::instance().adopt(state->pid, std::move(state->pidfd), std::move(held_until_reaped));
}

Result<ChildProcess> start_process(const ProcessSpec& spec) {
    auto started = launch(spec);
    if (!started) return fail(not_started(spec, started.error()));
    return ChildProcess(state_of(spec, std::move(*started)));
}

Result<RunResult> run_process(const ProcessSpec& spec, const RunOptions& options) {
    FDN_ASSERT_OFF_IO_THREAD("fdn::run_process");
    const auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout)
                                          : std::nullopt;
    auto started = launch(spec);
    if (!started) return fail(not_started(spec, started.error()));
    ChildProcess child(state_of(spec, std::move(*started)));
    child.close_input();

    // Read the pipes until both reach their end; on the deadline, end the whole group.
    ChildOutput output;
    RunResult result;
    const bool ended = TRY(read_captured(*child.state_, output, options.capture_limit, deadline));
    bool killed = false;
    if (!ended) {
        TRY(child.kill_tree());
        killed = true;
        result.timed_out = true;
        // Processes that left the group may hold the pipe; give the rest a moment to arrive, then
        // stop reading what someone outside the group still holds.
        TRY(read_captured(*child.state_, output, options.capture_limit,
                          std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    }
    if (!killed && deadline) {
        auto exited = TRY(child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero()))));
        if (!exited) {
            TRY(child.kill_tree());
            result.timed_out = true;
        }
    }
    result.exit_code = TRY(child.wait());
    result.out = std::move(output.out);
    result.err = std::move(output.err);
    result.out_truncated = output.out_truncated;
    result.err_truncated = output.err_truncated;
    return result;
}

Result<std::future<Result<ChildOutput>>> start_output_collector(ChildProcess child, std::size_t capture_limit) {
    std::promise<Result<ChildOutput>> promise;
    auto future = promise.get_future();
    try {
        std::thread([child = std::move(child), promise = std::move(promise), capture_limit]() mutable {
            // Signals meant for the process are for its other threads.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            pthread_setname_np(pthread_self(), "fdn-collector");
            promise.set_value(child.collect_output(capture_limit));
        }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("cannot start the output collector: ") + e.what());
    }
    return future;
}

}  // namespace fdn
