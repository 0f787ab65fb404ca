// Starting git: "git -C <folder> <args...>", standard input from the null device, both outputs
// captured to their end, no time limit.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "workspace/git.hpp"
#include "workspace/state_file.hpp"

extern char** environ;

namespace rediru {

namespace fs = std::filesystem;

namespace {

// The variables through which git would be pointed at another repository than the folder's own.
constexpr std::string_view kGitLocationVariables[] = {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR",
                                                      "GIT_INDEX_FILE"};

bool removed_variable(std::string_view entry) {
    for (std::string_view name : kGitLocationVariables) {
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
}

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

GitOutput spawn_git(const fs::path& folder, const std::vector<std::string>& args, bool clean) {
    std::vector<std::string> argv_text = {"git", "-C", folder.native()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        if (clean && removed_variable(*e)) continue;
        envp.push_back(*e);
    }
    envp.push_back(nullptr);

    Pipe out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
        return GitStartFailure{os_error_text(errno)};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return GitStartFailure{os_error_text(rc)};
    out.close_end(1);
    err.close_end(1);

    GitFinished result;
    std::array<pollfd, 2> fds = {pollfd{out.fd[0], POLLIN, 0}, pollfd{err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return GitStartFailure{os_error_text(errno)};
    }
    if (WIFEXITED(status)) result.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) result.exit_code = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return result;
}

}  // namespace rediru
