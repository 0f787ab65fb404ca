#pragma once
// What a process under test leaves among its children, read from /proc.
#include <sys/types.h>

namespace rediru::testing {

// Children of `pid` that have ended and were not reaped.
int zombie_children(pid_t pid);

}  // namespace rediru::testing
