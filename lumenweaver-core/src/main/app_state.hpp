#pragma once
// The shell state: built once by the bootstrap and shared by reference for the life of the process.
// Only the two mutex-guarded members change after the bootstrap.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "main/install_profile.hpp"
#include "main/runtime_manifest.hpp"
#include "session_broker/session_broker.hpp"
#include "supervisor/supervisor_table.hpp"

namespace lwcore {

struct AppState {
    RuntimeManifest manifest;
    std::filesystem::path resource_dir;
    // The per-user data folder; also the log root (`logs/core.log`).
    std::filesystem::path data_dir;
    ProfileSelection profile;
    std::filesystem::path node_path;
    std::string feed_base;
    // Null when the bootstrap ran without the full start.
    std::shared_ptr<SessionBrokerHandle> session_broker;

    std::mutex supervisor_mutex;
    SupervisorTable supervisor;

    // Pairs of window label and pack id.
    std::mutex pack_windows_mutex;
    std::vector<std::pair<std::string, std::string>> pack_windows;

    // False in a developer stage; gates the periodic update check.
    bool is_packaged = true;
};

}  // namespace lwcore
