#pragma once
// How many descriptors a start needs, and whether the open-file limit leaves them.
#include <sys/resource.h>

#include <vector>

namespace rediru {

// The open-file limit in force (raised by now where it could be).
rlim_t open_file_limit();

// The descriptors open now, by number, those above the limit included: the ones the program was
// handed and took before anything of its own.
std::vector<int> open_descriptors();

// How many descriptors, up to `wanted`, are free right now: taken one by one (the first from a path
// that is always there, as standard error may be closed) and given back.
int free_descriptors(int wanted);

// The smallest open-file limit under which `held` descriptors of the program's own, beside those it
// was handed (`handed`, by number), still leave `wanted` free. A new descriptor takes the lowest free
// number, so one handed above a limit takes no place under it, but does under a larger one.
rlim_t limit_needed(const std::vector<int>& handed, unsigned held, unsigned wanted);

}  // namespace rediru
