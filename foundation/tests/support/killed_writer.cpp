/*
 * Forks a child that repeats a write, kills it after a random pause and reads from the wait status
 * whether the kill ended it.
 */
#include "support/killed_writer.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace fdn::test {

::testing::AssertionResult kill_mid_write(const std::function<bool()>& write, std::chrono::microseconds latest,
                                          std::mt19937& random) {
    const pid_t pid = ::fork();
    if (pid < 0) return ::testing::AssertionFailure() << "cannot fork a writer";
    if (pid == 0) {
        // _exit skips the atexit handlers and stdio buffers inherited from the test process.
        for (;;)
            if (!write()) ::_exit(3);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<long>(0, latest.count())(random)));
    // A child that has already exited stays a zombie until reaped, so this still succeeds and the
    // status tells.
    if (::kill(pid, SIGKILL) != 0) return ::testing::AssertionFailure() << "cannot kill the writer";
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "cannot reap the writer";
    if (!WIFSIGNALED(status)) return ::testing::AssertionFailure() << "writer failed on its own";
    return ::testing::AssertionSuccess();
}

}  // namespace fdn::test
