/*
 * Reads process and thread states from the stat files under /proc, one pass per call. Both
 * functions parse after the last ')', because the command name in parentheses can itself hold
 * spaces and parentheses.
 */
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
        // Entries with no readable stat are passed over, as is a process that ended since the
        // listing.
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

bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    bool any = false;
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        auto stat = fdn::read_file(it->path().string() + "/stat");
        if (!stat) return false;
        auto paren = stat->rfind(')');
        char state = 0;
        if (paren == std::string::npos || std::sscanf(stat->c_str() + paren + 1, " %c", &state) != 1 || state != 'T')
            return false;
        any = true;
    }
    // An empty listing or a failed step gives false, so a pid that is already gone does not count
    // as stopped.
    return any && !ec;
}

}  // namespace rediru::testing
