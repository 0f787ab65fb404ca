#include "runs/run_folders.hpp"

#include <system_error>

namespace rediru {

namespace fs = std::filesystem;

fs::path runs_folder(const fs::path& agent_apps_root, std::string_view category, std::string_view app_id) {
    return agent_apps_root / category / app_id / "Runs";
}

std::size_t count_run_folders(const fs::path& runs) {
    if (runs.native().find('\0') != std::string::npos) return 0;
    std::error_code ec;
    fs::directory_iterator it(runs, ec), end;
    if (ec) return 0;
    std::size_t count = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_error;
        if (it->symlink_status(kind_error).type() == fs::file_type::directory && !kind_error) ++count;
    }
    return count;
}

}  // namespace rediru
