#include "main/entry.hpp"

#include <cstdio>

namespace lwcore {

int run_shell(int, char**) {
    std::fputs("lumenweaver-core: not built yet\n", stderr);
    return 1;
}

}  // namespace lwcore
