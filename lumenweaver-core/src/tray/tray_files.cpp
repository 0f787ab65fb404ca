/*
 * Locates and reads the files the tray agent shares with outside programs, and tells from /proc
 * whether a process id is a live shell. Readers fail soft: a missing, oversized or malformed file
 * becomes no text or false, never an error. The liveness test reads the stat line through the same
 * bounded reader, then compares executable names after normalising both sides.
 */
#include "tray/tray_files.hpp"

#include <utility>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"

namespace lwcore {

namespace {

std::string exe_basename(const std::string& link) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(link, ec);
    if (ec) return {};
    std::string name = target.filename().string();
    // A program file replaced while running reads back with this suffix.
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
    return name;
}

// Letters are lowered before the ending is tested, so "Lumenweaver-Core.EXE" and
// "lumenweaver-core" compare equal.
std::string normalised_image(std::string name) {
    for (auto& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (name.ends_with(".exe")) name.resize(name.size() - 4);
    return name;
}

}  // namespace

std::filesystem::path tray_agent_dir(const platform::Environment& env) {
    for (std::string_view name : {"HOME", "USERPROFILE"})
        if (auto home = env.raw(name); home && !home->empty()) return std::filesystem::path(*home) / ".rovoze";
    return std::filesystem::path(".") / ".rovoze";
}

std::optional<std::string> read_tray_file(const std::filesystem::path& path) {
    auto text = fdn::read_regular_file(path.string(), kOutsideFileLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool read_tray_only(const std::filesystem::path& dir) {
    auto text = read_tray_file(dir / "tray-agent.json");
    if (!text) return false;
    auto value = fdn::json::parse_value(*text);
    if (!value) return false;
    const auto* m = value->find("trayOnly");
    return m && m->is_bool() && m->as_bool();
}

void remove_tray_agent_record(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove(dir / "tray-agent.json", ec);
}

std::string own_image_name() {
    std::string name = exe_basename("/proc/self/exe");
    return name.empty() ? std::string("lumenweaver-core") : name;
}

bool is_core_process_alive(std::uint32_t pid, std::string_view image_name) {
    if (pid == 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    auto stat = read_tray_file(proc + "/stat");
    if (!stat) return false;
    // The program name stands in parentheses and may itself hold spaces or ")", so the last one is
    // sought: in "42 (a) b) S 1" the state is the S two characters after it.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    std::string want = normalised_image(image_name.empty() ? own_image_name() : std::string(image_name));
    std::string have = exe_basename(proc + "/exe");
    // An exe link that cannot be read, as for a process this user may not inspect, counts as not
    // alive.
    if (have.empty()) return false;
    return normalised_image(have) == want;
}

}  // namespace lwcore
