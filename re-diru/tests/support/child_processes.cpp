#include "support/child_processes.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/fs.hpp"

namespace rediru::testing {

int zombie_children(pid_t pid) {
    int zombies = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto stat = fdn::read_file(it->path().string() + "/stat");
        if (!stat) continue;
        auto paren = stat->rfind(')');
        if (paren == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat->c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid && state == 'Z')
            ++zombies;
    }
    return zombies;
}

}  // namespace rediru::testing
