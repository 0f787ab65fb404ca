#pragma once
// The state root for the workspace files; becomes the service frame's state_root once that lands.
#include <filesystem>
#include <string>
namespace rediru {
std::filesystem::path workspace_state_root(const std::filesystem::path& default_root);
}
