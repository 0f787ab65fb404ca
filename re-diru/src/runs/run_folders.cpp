/*
 * Builds the path of an app's runs folder and counts the folders directly inside such a folder.
 * The two counting overloads differ only in how they open the listing.
 */
#include "runs/run_folders.hpp"

#include "service_core/folder_listing.hpp"

namespace rediru {

namespace fs = std::filesystem;

fs::path runs_folder(const fs::path& agent_apps_root, std::string_view category, std::string_view app_id) {
    return agent_apps_root / category / app_id / "Runs";
}

namespace {

// Reads the listing to its end, so it has no entries left afterwards.
std::size_t count_folders(FolderListing& listing) {
    std::size_t count = 0;
    while (auto entry = listing.next())
        if (listing.is_folder(*entry)) ++count;
    return count;
}

}  // namespace

std::size_t count_run_folders(const fs::path& runs) {
    FolderListing listing(runs);
    return count_folders(listing);
}

std::size_t count_run_folders(int at_folder, const std::string& runs, bool at_reads_fill) {
    FolderListing listing(at_folder, runs, at_reads_fill);
    return count_folders(listing);
}

}  // namespace rediru
