#pragma once
// The installation as the bootstrap found it: the runtime manifest, the resource and data folders,
// the install profile in force, the shared Node runtime and the pack feed. Fixed by the bootstrap and
// read-only for the life of the process, so every subsystem may read it from any thread.
#include <filesystem>
#include <string>

#include "records/install_profile.hpp"
#include "records/runtime_manifest.hpp"

namespace lwcore {

struct Installation {
    RuntimeManifest manifest;
    std::filesystem::path resource_dir;
    // The per-user data folder; also the log root (`logs/core.log`).
    std::filesystem::path data_dir;
    ProfileSelection profile;
    std::filesystem::path node_path;
    std::string feed_base;
    // False in a developer stage; gates the periodic update check.
    bool is_packaged = true;
};

}  // namespace lwcore
