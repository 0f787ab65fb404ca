#pragma once
// The programs this build made, and the update key pair it made for itself, for the tests that
// start them or sign with it.
#include <filesystem>
#include <optional>

namespace lwcore::test {

// The built shell program.
std::filesystem::path shell_program();
// The built re-diru, which the pack stages serve as the base pack.
std::filesystem::path rediru_program();
// The folder holding the key pair the build made for its updater; none when it was built with a
// release key.
std::optional<std::filesystem::path> updater_build_key_dir();

}  // namespace lwcore::test
