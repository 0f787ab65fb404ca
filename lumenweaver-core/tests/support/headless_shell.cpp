/*
 * Launches the shell as a child process and talks to it over a FIFO, with files in the sandbox
 * root carrying its answers back. Construction has a fixed order: FIFO, child, write end, then the
 * wait for the start line. Sending blocks on the applied-lines file, while the readers load the
 * whole output or error file afresh at each poll, so no read position is kept between calls. The
 * waits share one bound of 60 seconds.
 */
#include "support/headless_shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "support/eventually.hpp"

namespace lwcore::test {

namespace {
constexpr auto kBound = std::chrono::seconds(60);
}

HeadlessShell::HeadlessShell(const ShellSandbox& box, const std::map<std::string, std::string>& extra,
                             const std::optional<std::filesystem::path>& installed,
                             const std::vector<std::string>& args, const std::string& started_line)
    : root_(box.root()), out_(box.root() / "out.txt"), applied_(box.root() / "applied.txt") {
    const auto fifo = root_ / "control";
    // A shell started before in this sandbox counted its own lines there.
    std::error_code ec;
    // Left in place, its old newlines would count towards `sent_`, which starts at 0 here, and the
    // first send would return too early.
    std::filesystem::remove(applied_, ec);
    // An early return from here on leaves `started_` false and `control_` null, so later sends
    // return without writing.
    if (::mkfifo(fifo.c_str(), 0600) != 0) return;
    fdn::ProcessSpec spec;
    spec.program = installed.value_or(shell_program()).string();
    spec.args = args;
    spec.working_dir = root_.string();
    spec.inherit_environment = false;
    auto env = box.env();
    for (const auto& [k, v] : extra) env[k] = v;
    // Erased after `extra` is merged, so an installed copy gets no stage even when the caller
    // passed one.
    if (installed) env.erase("LW_CORE_STAGE");
    for (const auto& [k, v] : env) spec.set_env.emplace_back(k, v);
    spec.set_env.emplace_back("LW_DESKTOP", "headless");
    spec.set_env.emplace_back("LW_HEADLESS_CONTROL", fifo.string());
    spec.set_env.emplace_back("LW_HEADLESS_APPLIED", applied_.string());
    spec.stdout_to = fdn::Output::append_to(out_.string());
    spec.stderr_to = fdn::Output::append_to((root_ / "err.txt").string());
    spec.kill_with_parent = true;
    auto child = fdn::start_process(spec);
    if (!child) return;
    child_.emplace(std::move(*child));
    // Read-write: opening never waits for the shell to open its end.
    int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    control_ = ::fdopen(fd, "w");
    started_ = control_ && wait_for_line(started_line);
}

HeadlessShell::~HeadlessShell() {
    if (control_) std::fclose(control_);
    if (child_) (void)child_->kill_tree();
}

void HeadlessShell::send(const std::string& line) { send_at_once({line}); }

void HeadlessShell::send_at_once(const std::vector<std::string>& lines) {
    if (!control_) return;
    // Short lines gather in the stream's buffer and leave together at the flush.
    for (const auto& line : lines) std::fprintf(control_, "%s\n", line.c_str());
    std::fflush(control_);
    // The target is cumulative because the applied file keeps growing: with 3 lines sent before
    // and 2 now, the wait is for 5 newlines.
    const std::size_t sent = sent_ += lines.size();
    // The shell takes its lines in order; one that has ended takes no more.
    fdn::test::eventually(
        [&] {
            const std::string text = read_file(applied_);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= sent) return true;
            // `control_` is opened only after `child_` is set, so the child exists here. A failed
            // poll ends the wait just as an exit does.
            auto ended = child_->poll();
            return !ended || ended->has_value();
        },
        kBound);
}

std::string HeadlessShell::out() const { return read_file(out_); }

void HeadlessShell::settle() {
    const auto listings = [&] {
        std::size_t n = 0;
        const std::string text = out();
        // Counts the word only at the start of a line: "windows a\nreply windows\n" gives 1.
        for (std::size_t at = text.find("windows"); at != std::string::npos; at = text.find("windows", at + 1))
            n += at == 0 || text[at - 1] == '\n';
        return n;
    };
    // Counted before sending, since the listing may already be written when send() returns and a
    // later count would then wait for a change that never comes.
    const std::size_t before = listings();
    send("windows");
    fdn::test::eventually([&] { return listings() != before; }, kBound);
}
std::string HeadlessShell::err() const { return read_file(root_ / "err.txt"); }

bool HeadlessShell::wait_for_line(const std::string& line) {
    // The newlines on both sides make this a whole-line match: "ready" is not found in "already"
    // or in a line still being written. The one put before the output lets its first line match
    // too.
    const std::string wanted = '\n' + line + '\n';
    return fdn::test::eventually([&] { return ('\n' + out()).find(wanted) != std::string::npos; }, kBound);
}

std::vector<std::string> HeadlessShell::replies() const {
    std::vector<std::string> got;
    const std::string text = out();
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        // A last line without its newline is still being written; it is left for a later call.
        if (nl == std::string::npos) break;
        std::string line = text.substr(at, nl - at);
        if (line.starts_with("reply ")) got.push_back(line.substr(6));
        at = nl + 1;
    }
    return got;
}

std::vector<std::string> HeadlessShell::wait_for_replies(std::size_t count) {
    // The result can be shorter than `count` after a timeout, or longer when more replies have
    // come.
    fdn::test::eventually([&] { return replies().size() >= count; }, kBound);
    return replies();
}

bool wait_for_log(HeadlessShell& shell, const std::string& text) {
    return fdn::test::eventually([&] { return shell.err().find(text) != std::string::npos; }, kBound);
}

bool send_until_taken(HeadlessShell& shell, const std::function<void()>& send, const std::function<bool()>& taken,
                      std::string_view folded) {
    // Taken before the first request, so a fold logged while `send` runs still counts as new.
    std::size_t seen = occurrences(shell.err(), folded);
    send();
    // Asked again only once the last one is known folded: never more than one on its way.
    return fdn::test::eventually(
        [&] {
            if (taken()) return true;
            if (const std::size_t now = occurrences(shell.err(), folded); now > seen) {
                // Catches up with the whole count: two new folds seen in one poll lead to one new
                // request, not two.
                seen = now;
                send();
            }
            return false;
        },
        kBound);
}

}  // namespace lwcore::test
