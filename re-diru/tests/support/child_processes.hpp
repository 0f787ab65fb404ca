#pragma once
// What a process under test leaves among its children, read from /proc.
#include <sys/types.h>

namespace rediru::testing {

// Children of `pid` that have ended and were not reaped.
int zombie_children(pid_t pid);

// Whether every thread of `pid` has stopped (SIGSTOP reaches each thread on its way back from the
// kernel, so a thread amid a call goes on until it returns).
bool all_threads_stopped(pid_t pid);

}  // namespace rediru::testing
