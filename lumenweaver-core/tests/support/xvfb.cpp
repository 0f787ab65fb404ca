#include "support/xvfb.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace lwcore::test {

Xvfb::Xvfb() {
    // Servers started together may race for the same display number, and the loser ends without
    // one: it is started again.
    for (int attempt = 0; attempt < 5 && display_.empty(); ++attempt) start();
}

void Xvfb::start() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        std::string fd = std::to_string(fds[1]);
        // -noreset: a server resets when its last client leaves, and a client that connects while it
        // resets is never answered (a test that opened and closed a display of its own, or a window
        // gone before the next, then waited in the toolkit's start for good).
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) {
        display_ = ":" + number;
        return;
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }
    pid_ = -1;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }
}

DesktopSession::DesktopSession(std::string_view home_prefix) : home_(home_prefix) {
    if (display().empty()) return;
    std::filesystem::create_directories(home_ / "run");
    ::chmod((home_ / "run").c_str(), 0700);
    env_.set("DISPLAY", display());
    env_.set("HOME", home_.path().string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("XDG_CACHE_HOME", (home_ / "cache").string());
    env_.set("XDG_CONFIG_HOME", (home_ / "config").string());
    env_.set("XDG_RUNTIME_DIR", (home_ / "run").string());
    env_.set("WAYLAND_DISPLAY", std::nullopt);
    env_.set("GDK_BACKEND", "x11");
}

}  // namespace lwcore::test
