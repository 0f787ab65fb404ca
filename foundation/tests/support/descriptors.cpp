/*
 * Counts the entries of a process's fd folder under /proc; a listing that fails part-way gives the
 * count so far.
 */
#include "support/descriptors.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace fdn::test {

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

}  // namespace fdn::test
