#pragma once
// The supervisor's table of the service processes this shell started, keyed by pack id. Every read
// and change of it belongs to the supervisor; the shell state only owns it (empty at start).
#include <cstdint>
#include <map>
#include <string>

namespace lwcore {

struct SupervisedService {
    int pid = 0;
    std::uint16_t port = 0;
};

struct SupervisorTable {
    std::map<std::string, SupervisedService> services;
};

}  // namespace lwcore
