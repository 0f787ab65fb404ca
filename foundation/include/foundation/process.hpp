#pragma once
// Child processes started from an argument vector (never through a shell), each in a process group of
// its own so that the whole tree it starts can be ended together. A child starts with no signal
// blocked and SIGPIPE at its default action, whatever its starter blocks or ignores.
//
// Exit codes: a normal exit keeps its code; a child ended by signal N reports 128 + N.
//
// A child starts with the soft open-file limit that this process found at start: a process that raises
// its own (raise_open_file_limit) puts the limit it found back for every program it starts.
//
// A failure for want of descriptors or memory (the system's EMFILE, ENFILE, ENOMEM) has status 503:
// the starter's shortage, which passes.
//
// A program, argument, working folder, environment entry or output file holding a NUL byte is refused
// before anything starts ("cannot start <program>: argument 2 holds a NUL byte: <text>", code
// kNulByteCode of text.hpp): the system would see it cut short at the NUL.
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

namespace fdn {

class JobHost;

// Where one of the child's output streams goes.
struct Output {
    enum class Kind {
        inherit,      // our own stream
        discard,      // /dev/null
        capture,      // a pipe read into a string (run_process, ChildProcess::collect_output)
        append_file,  // appended to a file, created 0644 when missing
    };
    Kind kind = Kind::inherit;
    std::string path;

    static Output inherit() { return {Kind::inherit, {}}; }
    static Output discard() { return {Kind::discard, {}}; }
    static Output capture() { return {Kind::capture, {}}; }
    static Output append_to(std::string file) { return {Kind::append_file, std::move(file)}; }
};

// Where the child's standard input comes from.
enum class Input {
    null_device,  // /dev/null
    inherit,      // our own standard input
    pipe,         // a pipe that ChildProcess::write_input feeds
};

struct ProcessSpec {
    // A path, or a name looked up in the PATH of the child's environment. Only the absolute entries
    // of PATH count: an empty or relative entry means whatever folder the starter works in, where
    // anybody who can write there could plant a program of that name.
    std::string program;
    // The arguments after the program name.
    std::vector<std::string> args;
    // Empty: our own working folder.
    std::string working_dir;

    // The child's environment: ours (or an empty one), minus `unset_env`, plus `set_env`.
    bool inherit_environment = true;
    std::vector<std::string> unset_env;
    std::vector<std::pair<std::string, std::string>> set_env;

    Input stdin_from = Input::null_device;
    Output stdout_to = Output::inherit();
    Output stderr_to = Output::inherit();

    // The child gets SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG; the kernel ties it
    // to the starting thread, not the whole process, so start such children from long-lived threads).
    bool kill_with_parent = false;

    // The host of the job the child starts in (job.hpp): a job of its own, holding every process it
    // ever starts, which kill_tree and the end of the ChildProcess close. `job_record` is kept on disk
    // while the job lives (see JobHost::create_job).
    std::shared_ptr<JobHost> job_host;
    std::string job_record;
    // False: the job is closed when the ChildProcess lets its child go (ended or not). True: once the
    // child has ended by itself, its job is handed to the host and stays open until the host ends
    // (or, through the watchdog, its owner): what the child left running, such as a service it
    // started, runs on as long as the owner lives, and no longer.
    bool job_outlives_child = false;
};

// Raises this process's soft open-file limit to its hard one, as a server holding a descriptor per
// client does, and remembers the soft limit it found: every child started from then on gets that
// one back before exec, so a program we start sees the limit its user set (one that watches
// descriptors with select(), or closes every descriptor up to its limit, is not made to meet ours).
// Call it once at start, before any child starts; where the limit cannot be raised nothing changes.
void raise_open_file_limit();

// The exit code for a wait status: the code of a normal exit, 128 + N for signal N.
int exit_code_from_wait_status(int status);

struct RunOptions {
    // Whole run, start to end; on expiry the child's group is killed and `timed_out` is set.
    std::optional<std::chrono::milliseconds> timeout;
    // Bytes kept per captured stream; the rest is read and dropped (`*_truncated` set).
    std::size_t capture_limit = 16 * 1024 * 1024;
};

struct RunResult {
    int exit_code = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
};

// What a child left on its captured streams, and how it ended (see ChildProcess::collect_output).
struct ChildOutput {
    int exit_code = 0;
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;
};

// A started child. An ended child is reaped only when this object is destroyed, so its process group id
// stays ours (and signal_group safe) as long as the object lives; keep it no longer than needed.
// Destroying it while the child still runs ends the whole group with SIGKILL first; a child started
// in a job has its whole job closed then, whether the child still runs or not.
class ChildProcess {
public:
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    int pid() const;
    // The child's process group (equal to its pid).
    int process_group() const;
    // A descriptor (a pidfd) that turns readable once the child has ended, for an event loop to
    // watch; it belongs to this object and stays open as long as the object lives.
    int end_descriptor() const;

    // The exit code when the child has ended (it is reaped then), nothing while it runs.
    Result<std::optional<int>> poll();
    // Waits up to `timeout` for the end; nothing when it is still running then.
    Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout);
    // Waits for the end.
    Result<int> wait();

    // Sends `sig` to the child's whole process group. Refused once the child has been reaped (its
    // group id may then belong to someone else).
    Result<> signal_group(int sig);
    // SIGKILL to the group and to every descendant found through /proc (also those that left the
    // group), and to the whole job when the child has one, then waits for the child; returns its
    // exit code.
    Result<int> kill_tree();

    // Writes to the child's standard input (Input::pipe) on the calling thread. It never waits for
    // the child to read: what the pipe cannot take at once (it holds at least 4 KiB) is refused, as
    // is a child that has closed its end (no SIGPIPE is raised).
    Result<> write_input(std::string_view bytes);
    // Closes our end of the child's standard input, so that it reads to its end; idempotent.
    void close_input();

    // Closes the child's standard input, reads its captured streams to their ends (both at once,
    // `capture_limit` bytes kept of each, the rest read and dropped), then waits for its end. A child
    // that leaves a process behind holding its streams is not done until that one closes them too.
    // Streams not captured give empty text. Failure: "cannot read output of <program>: <cause>", or
    // the failure of the wait.
    Result<ChildOutput> collect_output(std::size_t capture_limit = 16 * 1024 * 1024);

    struct State;  // the implementation's own


private:
    explicit ChildProcess(std::unique_ptr<State> s);
    friend Result<ChildProcess> start_process(const ProcessSpec& spec);
    friend Result<RunResult> run_process(const ProcessSpec& spec, const RunOptions& options);
    friend void release_to_reaper(ChildProcess child, std::shared_ptr<void> held_until_reaped);
    std::unique_ptr<State> state_;
};

// The code of a failure to start a child (its text is "cannot start <program>: <cause>"), unless the
// refusal has a code of its own (kNulByteCode for a text holding NUL).
inline constexpr std::string_view kProcessNotStarted = "PROCESS_NOT_STARTED";

// The cause of a start failure of `program` (its text without "cannot start <program>: "), for
// callers that put their own words in front; the whole text of any other failure.
std::string_view start_failure_cause(const Error& error, std::string_view program);

// Starts the child. Captured streams are pipes that the ChildProcess holds: read them with
// collect_output (a child that fills a pipe nobody reads waits for ever).
// Failure: "cannot start <program>: <cause>" (code kProcessNotStarted).
Result<ChildProcess> start_process(const ProcessSpec& spec);

// The collector: a thread of its own takes the child, runs collect_output and hands the outcome to
// the future. Whoever waits may stop waiting at any time (dropping the future): the thread goes on
// until the child has ended and its streams are closed, drops what it collected, and only then lets
// the child go. Failure (no result at all): the thread cannot be started.
Result<std::future<Result<ChildOutput>>> start_output_collector(ChildProcess child,
                                                                std::size_t capture_limit = 16 * 1024 * 1024);

// Lets a started child run on by itself, for services that outlive whatever started them (start
// them without kill_with_parent and without a job; a job would be closed here): nothing here signals it again, and one reaper thread of this
// process collects its exit status when it ends, so it leaves no zombie behind. SIGCHLD keeps its
// default action throughout. `held_until_reaped` (anything the caller keeps for the child's sake, such
// as its share of a bound) is let go of once the child has been collected.
void release_to_reaper(ChildProcess child, std::shared_ptr<void> held_until_reaped = {});

// Starts the child and waits for it, reading captured streams to their end.
Result<RunResult> run_process(const ProcessSpec& spec, const RunOptions& options = {});

// Pids of all live descendants of `pid` (children, their children, ...), found through /proc.
std::vector<int> descendant_pids(int pid);

// Whether a process of that id exists and has not ended: /proc/<pid>/stat is there and its state is
// not zombie. False for ids <= 0.
bool process_alive(int pid);

// Whether a process of that id is stopped: by a signal (SIGSTOP, Ctrl-Z) or by a debugger. False
// when it is not, or cannot be seen.
bool process_stopped(int pid);

}  // namespace fdn
