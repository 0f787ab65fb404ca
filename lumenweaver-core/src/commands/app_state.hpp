#pragma once
// The shell state: built once by the bootstrap and shared by reference for the life of the process.
// Its installation part is fixed by the bootstrap; only the two mutex-guarded members change after it.
// The desktop commands reach it through the state the application manages; subsystems never see the
// whole state: their callers hand each the part it works with.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "records/installation.hpp"
#include "session_broker/session_broker.hpp"
#include "supervisor/supervisor.hpp"

namespace lwcore {

struct AppState : Installation {
    // Null when the bootstrap ran without the full start.
    std::shared_ptr<SessionBrokerHandle> session_broker;

    std::mutex supervisor_mutex;
    SupervisorTable supervisor;

    // Pairs of window label and pack id.
    std::mutex pack_windows_mutex;
    std::vector<std::pair<std::string, std::string>> pack_windows;

    SupervisorContext supervisor_context() { return {*this, supervisor_mutex, supervisor}; }
};

}  // namespace lwcore
