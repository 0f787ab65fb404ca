#include "launch/instance_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"

namespace lwcore {

namespace {

// Other programs write these files too: a folder, FIFO or device in a file's place, or a file over
// the bound, reads as no file.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    auto text = fdn::read_regular_file(p.string(), kOutsideFileLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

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

bool read_tray_only(const std::filesystem::path& dir) {
    auto text = read_text(dir / "tray-agent.json");
    if (!text) return false;
    auto value = fdn::json::parse_value(*text);
    if (!value) return false;
    const auto* m = value->find("trayOnly");
    return m && m->is_bool() && m->as_bool();
}

std::optional<std::uint32_t> parse_lock_pid(std::string_view text) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > 4294967295ull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_lock_pid(const std::filesystem::path& dir) {
    auto text = read_text(dir / "tray-agent.lock");
    if (!text) return std::nullopt;
    return parse_lock_pid(*text);
}

bool write_lock(const std::filesystem::path& dir, std::uint32_t pid) {
    // Without waiting for a reader of a FIFO in the lock's place, and only into a regular file.
    int fd = ::open((dir / "tray-agent.lock").c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat st {};
    const std::string text = std::to_string(pid) + "\n";
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

void remove_tray_agent_files(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove(dir / "tray-agent.json", ec);
    std::filesystem::remove(dir / "tray-agent.lock", ec);
}

std::string own_image_name() {
    std::string name = exe_basename("/proc/self/exe");
    return name.empty() ? std::string("lumenweaver-core") : name;
}

bool is_core_process_alive(std::uint32_t pid, std::string_view image_name) {
    if (pid == 0) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    auto stat = read_text(proc + "/stat");
    if (!stat) return false;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') return false;
    std::string want = normalised_image(image_name.empty() ? own_image_name() : std::string(image_name));
    std::string have = exe_basename(proc + "/exe");
    if (have.empty()) return false;
    return normalised_image(have) == want;
}

}  // namespace lwcore
