#pragma once
// Where an app's runs live: one folder per run directly inside
// <agent-apps root>/<category>/<appId>/Runs.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace rediru {

std::filesystem::path runs_folder(const std::filesystem::path& agent_apps_root, std::string_view category,
                                  std::string_view app_id);

// The run folders in `runs`: its entries that are folders themselves (a link to a folder is no run
// folder; unreadable entries are not counted). 0 when it cannot be listed. Nothing inside is read.
std::size_t count_run_folders(const std::filesystem::path& runs);
// The same for a runs folder given relative to an open folder, of which `at_reads_fill` tells what
// FolderListing::reads_fill() says.
std::size_t count_run_folders(int at_folder, const std::string& runs, bool at_reads_fill = false);

}  // namespace rediru
