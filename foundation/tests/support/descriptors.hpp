#pragma once
// What a process holds open, as its /proc folder lists it.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace fdn::test {

// The descriptors process `pid` holds now (this process's count takes in the one that lists them); 0
// when they cannot be listed.
std::size_t open_descriptors(pid_t pid = ::getpid());

}  // namespace fdn::test
