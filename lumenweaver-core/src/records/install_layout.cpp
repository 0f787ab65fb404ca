/*
 * Works out where the program users start lies from where it runs: installed_program takes the
 * folder from installed_folder and puts the program's own file name back on it.
 */
#include "records/install_layout.hpp"

#include <string>
#include <system_error>

namespace lwcore {

std::filesystem::path installed_folder(const std::filesystem::path& run_dir, std::string_view program) {
    const std::string name = run_dir.filename().string();
    if (!name.starts_with(kReleaseFolderPrefix) || program.empty() || !run_dir.has_parent_path()) return run_dir;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(run_dir.parent_path() / program, ec);
    // The link text must match exactly: for /a/.release-7, /a/app must read .release-7/app.
    // Another release's link or a plain file leaves run_dir.
    if (ec || target != std::filesystem::path(name) / program) return run_dir;
    return run_dir.parent_path();
}

std::filesystem::path installed_program(const std::filesystem::path& running) {
    const std::string program = running.filename().string();
    return installed_folder(running.parent_path(), program) / program;
}

}  // namespace lwcore
