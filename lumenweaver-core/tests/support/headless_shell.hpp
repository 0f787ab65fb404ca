#pragma once
// The built shell running in a sandbox with the headless desktop, driven through its control FIFO the
// way a page's calls arrive ("invoke <window> <command> <json>") and read back from the lines it
// writes ("reply ok <json>", "reply error <text>", "event <window> <name> <json>", ...) and from the
// file where it records each control line it has acted on.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/process.hpp"
#include "support/shell_sandbox.hpp"

namespace lwcore::test {

class HeadlessShell {
public:
    // Starts it with the sandbox's environment and `extra`; started() tells whether `started_line`
    // came (by default: the home window came up; "ready": the start-up is done). With `installed` (a
    // copy from install_copy), that copy runs from its own folder without a developer stage.
    // `args` are its command-line arguments.
    explicit HeadlessShell(const ShellSandbox& box, const std::map<std::string, std::string>& extra = {},
                           const std::optional<std::filesystem::path>& installed = std::nullopt,
                           const std::vector<std::string>& args = {},
                           const std::string& started_line = "window-created home lwui://localhost/index.html");
    ~HeadlessShell();
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    bool started() const { return started_; }
    fdn::ChildProcess& process() { return *child_; }

    // Sends a control line and waits (bounded, for a hung shell only) until the shell has acted on it
    // or has ended: a scripted answer is in place, a page call dispatched, before the test acts by any
    // other way (a file, a signal, a second process). What the line brings about later (a reply, a
    // window) is waited for as a line of output.
    void send(const std::string& line);
    // The lines in one write, which the shell reads together, as a user's quick repeat; waits as
    // send() does until it has acted on all of them.
    void send_at_once(const std::vector<std::string>& lines);
    std::string out() const;
    std::string err() const;
    // Bounded polling: a start on a loaded machine can take many seconds; a hung one ends the wait.
    bool wait_for_line(const std::string& line);
    // Asks for the window listing and waits (bounded) until it is written: every line sent before has
    // been handled by then, since the control lines are taken in order.
    void settle();
    // The reply lines written so far, in order, without "reply ".
    std::vector<std::string> replies() const;
    // Waits until `count` replies are there (or the bound passes) and returns them.
    std::vector<std::string> wait_for_replies(std::size_t count);

private:
    std::filesystem::path root_;
    std::filesystem::path out_;
    // The control lines the shell has acted on, one a line; `sent_` lines were sent.
    std::filesystem::path applied_;
    std::size_t sent_ = 0;
    std::optional<fdn::ChildProcess> child_;
    FILE* control_ = nullptr;
    bool started_ = false;
};

// Waits (bounded, for a hung shell only) until the shell's standard error, its log, holds `text`.
bool wait_for_log(HeadlessShell& shell, const std::string& text);

// Asks by `send` until `taken()` holds: again each time the shell logs `folded` once more, which it
// does when it folds the request into work of the kind still running (it then does nothing). Whether
// it was taken within the bound for a hung shell.
bool send_until_taken(HeadlessShell& shell, const std::function<void()>& send, const std::function<bool()>& taken,
                      std::string_view folded);

}  // namespace lwcore::test
