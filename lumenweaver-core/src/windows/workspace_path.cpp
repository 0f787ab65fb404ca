/*
 * Cleans a reported folder by its text alone and derives a window title from it, without touching
 * the disk.
 */
#include "windows/workspace_path.hpp"

#include "foundation/utf8.hpp"
#include "foundation/text.hpp"

namespace lwcore {

fdn::Result<std::string> normalize_workspace_path(std::string_view text) {
    std::string path(fdn::trim_unicode_space(text));
    if (path.empty()) return path;
    if (path.size() > 4096 || path.find('\0') != std::string::npos) return fdn::fail("workspace path is invalid");
    // Reading the first character is valid because the empty path has already returned.
    if (path.front() != '/') return fdn::fail("workspace path must be absolute");
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string window_title_for_path(std::string_view folder) {
    if (folder.empty()) return "Empty Window";
    auto slash = folder.rfind('/');
    // "/home/a/proj" gives "proj"; "/a/" leaves nothing after its last slash, so the whole "/a/"
    // is used.
    std::string_view last = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
    return fdn::utf8_lossy(last.empty() ? folder : last);
}

}  // namespace lwcore
