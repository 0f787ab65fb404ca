/*
 * Checks the core log by catching what reaches standard error and comparing it with the log file.
 * The formatting functions are tested on fixed values. The appending is followed through its
 * stages, from no log root, through a root without an application, to a file that is written,
 * blocked and made again; each stage builds on the one before.
 */
#include "shell_log/shell_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "support/shell_sandbox.hpp"

namespace lwcore {
namespace {

// Runs `fn` with standard error sent to a file; returns what was written.
template <class F>
std::string capture_stderr(const std::filesystem::path& file, F&& fn) {
    // Redirects the descriptor itself, so whatever writes to descriptor 2 is caught. The duplicate
    // is kept to put the old target back afterwards.
    int saved = ::dup(2);
    // Truncated on each call, so the text returned comes from this `fn` alone.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
    fn();
    ::dup2(saved, 2);
    ::close(saved);
    return test::read_file(file);
}

const std::regex kLine(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] )");

TEST(ShellLog, LineFormat) {
    using namespace std::chrono;
    // The 999 ms are cut off, not rounded up: the line says 09:03:07.
    SysNanos t = sys_days{2026y / 1 / 5} + 9h + 3min + 7s + 999ms;
    EXPECT_EQ(format_core_log_line(t, "pack base installed"), "[2026-01-05T09:03:07Z] pack base installed\n");
    // A line break inside the message stays as it is; only the closing one is added.
    EXPECT_EQ(format_core_log_line(t, "two\nlines"), "[2026-01-05T09:03:07Z] two\nlines\n");
}

TEST(ShellLog, PackEventLines) {
    // Only the _runtime slot reports its counts; "app" gets the same 3 and 9 below and its text
    // leaves them out.
    EXPECT_EQ(pack_event_text("_runtime", 3, 9, "flow"),
              "slot _runtime merged for pack flow: 3 new entries added, 9 existing entries kept, nothing removed");
    EXPECT_EQ(pack_event_text("app", 3, 9, "flow"), "slot app installed for pack flow");
    EXPECT_EQ(pack_event_text("", 0, 0, "flow"), "slot  installed for pack flow");
}

// The log root is attached once per process, so the whole life of the log is one test.
TEST(ShellLog, StandardErrorFirstThenTheLogFileOnceAttached) {
    test::ShellSandbox box;
    const auto err_file = box.root() / "stderr.txt";
    const auto log_file = box.data_dir() / "logs" / "core.log";

    auto before = capture_stderr(err_file, [] { append_core_log("before the application"); });
    EXPECT_TRUE(std::regex_match(before, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] before the application
)")))
        << before;
    EXPECT_FALSE(std::filesystem::exists(box.data_dir()));

    // Static, so the lambda can read it without a capture.
    static std::atomic<bool> app_exists{false};
    attach_core_log_file(box.data_dir(), [] { return app_exists.load(); });
    attach_core_log_file(box.root() / "elsewhere");  // later calls change nothing
    // The root is attached, but the condition is still false, so not even the logs folder is made.
    capture_stderr(err_file, [] { append_core_log("bootstrapped, no application yet"); });
    EXPECT_FALSE(std::filesystem::exists(box.data_dir() / "logs"));

    app_exists = true;
    auto after = capture_stderr(err_file, [] {
        append_core_log("first");
        append_core_log("second\nspans two lines");
    });
    const std::string file = test::read_file(log_file);
    // The earlier lines are not added to the file later; it starts with "first".
    EXPECT_EQ(file, after);
    EXPECT_TRUE(std::regex_search(file, kLine));
    EXPECT_NE(file.find("] first\n["), std::string::npos) << file;
    EXPECT_TRUE(file.ends_with("] second\nspans two lines\n")) << file;
    EXPECT_FALSE(std::filesystem::exists(box.root() / "elsewhere"));

    // A log file that cannot be opened leaves standard error only; the call still returns.
    std::filesystem::remove(log_file);
    // A folder at the log file's path makes opening it for writing fail.
    std::filesystem::create_directories(log_file);
    auto blocked = capture_stderr(err_file, [] { append_core_log("still on stderr"); });
    EXPECT_TRUE(blocked.ends_with("] still on stderr\n"));

    // A removed logs folder is made again.
    std::filesystem::remove_all(box.data_dir() / "logs");
    capture_stderr(err_file, [] { append_core_log("again"); });
    EXPECT_TRUE(test::read_file(log_file).ends_with("] again\n"));
}

}  // namespace
}  // namespace lwcore
