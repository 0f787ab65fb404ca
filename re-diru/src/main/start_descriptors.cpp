#include "main/start_descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace rediru {

namespace {

// Where /proc cannot be listed (no descriptor is left for it), the numbers below this are tried one
// by one: a process is seldom handed more.
constexpr int kProbedDescriptors = 1 << 16;

}  // namespace

rlim_t open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
    return limit.rlim_cur;
}

std::vector<int> open_descriptors() {
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || fd == own) continue;
            open.push_back(static_cast<int>(fd));
        }
        ::closedir(dir);
    } else {
        for (int fd = 0; fd < kProbedDescriptors; ++fd)
            if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
    }
    std::sort(open.begin(), open.end());
    return open;
}

int free_descriptors(int wanted) {
    std::vector<int> taken;
    if (const int first = ::open("/", O_PATH | O_CLOEXEC); first >= 0) taken.push_back(first);
    while (!taken.empty() && static_cast<int>(taken.size()) < wanted) {
        const int fd = ::fcntl(taken.front(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        taken.push_back(fd);
    }
    for (int fd : taken) ::close(fd);
    return static_cast<int>(taken.size());
}

rlim_t limit_needed(const std::vector<int>& handed, unsigned held, unsigned wanted) {
    // Under a limit of `limit`, the handed descriptors below it and the program's own must leave
    // `wanted` numbers free; each handed one counted raises the limit that is needed by one.
    rlim_t limit = static_cast<rlim_t>(held) + wanted;
    for (int fd : handed) {
        if (static_cast<rlim_t>(fd) >= limit) break;
        ++limit;
    }
    return limit;
}

}  // namespace rediru
