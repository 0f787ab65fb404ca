/*
 * Checks requested app ids and moves app folders by rename so that the moves can be undone. No
 * state is kept between calls: the caller holds the list of moves done and hands it to move_back
 * when a later step fails.
 */
#include "catalog/curation_steps.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "catalog/catalog_file.hpp"
#include "service_core/os_error.hpp"

namespace rediru {

namespace fs = std::filesystem;

fdn::Result<std::vector<std::string>> checked_app_ids(std::vector<std::string> app_ids) {
    std::vector<std::string> ids;
    // Only neighbours are compared: a, a, b, a becomes a, b, a.
    for (auto& id : app_ids)
        if (ids.empty() || ids.back() != id) ids.push_back(std::move(id));
    if (ids.empty()) return fdn::fail("appIds is empty", 400);
    for (const auto& id : ids)
        if (!is_valid_app_id(id))
            return fdn::fail("appId '" + id + "' 不是 ASCII kebab-case（如 my-agent-app）", 400);
    return ids;
}

fs::path entry_file_of(const fs::path& archived_folder) {
    fs::path file = archived_folder;
    file += ".catalog-entry.json";
    return file;
}

void move_back(const std::vector<FolderMove>& moves) {
    // Newest first, so that a move made on top of an earlier one is undone before it.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it) (void)std::rename(it->to.c_str(), it->from.c_str());
}

fdn::Result<> rename_path(const fs::path& from, const fs::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int error = errno;
        return fdn::fail(os_error_text(error), shortage_status(error));
    }
    return {};
}

bool something_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A link "../s" in /r/a leads to /r/s; moved into /r/b/c it would lead to /r/b/s, so the answer is
// false unless both resolve to one folder.
bool still_leads_there_when_moved(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec) return false;
    if (target.is_absolute()) return true;
    const fs::path now = fs::canonical(from, ec);
    if (ec) return false;
    // The folders still to be made are plain folders, so ".." over them is their parent: the part of
    // the path below what exists is read as text, and the whole then as the system reads it.
    const fs::path read_from_there = fs::weakly_canonical(to.parent_path() / target, ec);
    if (ec) return false;
    // weakly_canonical accepts a missing tail; canonical demands that the target exists.
    const fs::path then = fs::canonical(read_from_there, ec);
    return !ec && then == now;
}

}  // namespace rediru
