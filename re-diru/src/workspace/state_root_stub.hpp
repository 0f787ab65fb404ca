#pragma once
// Temporary until the service frame's state_root lands.
#include <filesystem>
#include <string>
namespace rediru {
std::filesystem::path state_root(const std::filesystem::path& default_root);
}
