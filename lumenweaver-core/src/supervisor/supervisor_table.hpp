#pragma once
// The supervisor's table of the service processes this shell started, keyed by pack id. Every read
// and change of it belongs to the supervisor; its state (SupervisorState) owns it (empty at start).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "foundation/process.hpp"

namespace lwcore {

struct SupervisedService {
    // The service's process, leader of a process group of its own that holds everything it starts.
    fdn::ChildProcess process;
    // The workspace folder the service's workbench has open; none when it has none.
    std::optional<std::string> dir;
    std::uint16_t port = 0;
};

struct SupervisorTable {
    std::map<std::string, SupervisedService> services;
};

}  // namespace lwcore
