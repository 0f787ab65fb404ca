#pragma once
// Steps the archive and the restore share.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace rediru {

// A folder move done by this request: `to` is renamed back to `from` when a later step fails.
struct FolderMove {
    std::filesystem::path from;
    std::filesystem::path to;
};

// Every run of adjacent equal ids reduced to its first; then 400 "appIds is empty" for no id, and
// 400 with the install's app-id text for the first id that is not kebab-case, so that no requested
// id can name a folder outside its category.
fdn::Result<std::vector<std::string>> checked_app_ids(std::vector<std::string> app_ids);

// "<archived folder>.catalog-entry.json" beside the archived folder.
std::filesystem::path entry_file_of(const std::filesystem::path& archived_folder);

// Renames each move's `to` back to its `from`, newest first; a failed rename is passed over.
void move_back(const std::vector<FolderMove>& moves);

// Renames `from` to `to` (never a copy); the failure's text is the system's (status 503 when the
// system is short of disk or memory).
fdn::Result<> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything (a folder, a file, a dangling link) is at `path`.
bool something_at(const std::filesystem::path& path);

// Whether what is at `from`, renamed to `to`, still leads to the folder it leads to now: true for
// anything that is no link and for a link to an absolute path; a relative link is read from the
// folder of `to` as it will be once the missing folders on the way are made.
bool still_leads_there_when_moved(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rediru
