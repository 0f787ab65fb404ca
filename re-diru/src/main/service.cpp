#include "main/service.hpp"

#include <cstdio>

namespace rediru {

int run_service(int, char**) {
    std::fputs("re-diru: not built yet\n", stderr);
    return 1;
}

}  // namespace rediru
