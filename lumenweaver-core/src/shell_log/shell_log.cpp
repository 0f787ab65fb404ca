#include "shell_log/shell_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <mutex>
#include <system_error>
#include <thread>

#include "foundation/crash_point.hpp"

namespace lwcore {
namespace {

std::once_flag g_attach_once;
std::atomic<const std::filesystem::path*> g_log_root{nullptr};
std::atomic<ApplicationExists> g_app_exists{nullptr};

// Writes all of `text`, continuing short writes and retrying interrupted ones; any other error ends it.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string format_core_log_line(SysNanos time, std::string_view message) {
    std::string line = "[";
    line += utc_rfc3339(time, SecondsFormat::Secs);
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

void attach_core_log_file(const std::filesystem::path& data_dir, ApplicationExists app_exists) {
    std::call_once(g_attach_once, [&] {
        g_app_exists.store(app_exists, std::memory_order_release);
        g_log_root.store(new std::filesystem::path(data_dir), std::memory_order_release);
    });
}

void append_core_log(std::string_view message) {
    const std::string line = format_core_log_line(now_utc(), message);
    write_all(STDERR_FILENO, line);
    // For the tests: the thread that wrote a line may lose the processor right after it, so whatever
    // a line says must already be so when it is written. The pause follows every line, or only those
    // that begin with LW_LOG_LINE_DELAY_AFTER.
    static const unsigned after_line_ms = fdn::seam_delay_ms("LW_LOG_LINE_DELAY_MS");
    // Never destroyed: threads may still log while the process exits.
    static const char* const delayed_after = std::getenv("LW_LOG_LINE_DELAY_AFTER");
    const std::string_view delayed_lines = delayed_after != nullptr ? delayed_after : "";
    struct Pause {
        bool due;
        ~Pause() {
            if (due) std::this_thread::sleep_for(std::chrono::milliseconds(after_line_ms));
        }
    } pause_after_line{after_line_ms > 0 && message.starts_with(delayed_lines)};
    const std::filesystem::path* root = g_log_root.load(std::memory_order_acquire);
    if (root == nullptr) return;
    if (ApplicationExists exists = g_app_exists.load(std::memory_order_acquire); exists != nullptr && !exists()) return;
    std::error_code ec;
    const std::filesystem::path logs = *root / "logs";
    std::filesystem::create_directories(logs, ec);
    // Opened and closed once per line: another program may rotate or remove the file between lines.
    int fd = ::open((logs / "core.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    write_all(fd, line);
    ::close(fd);
}

std::string pack_event_text(std::string_view slot, std::uint64_t added, std::uint64_t kept, std::string_view pack_id) {
    std::string text = "slot " + std::string(slot);
    if (slot.starts_with('_'))
        return text + " merged for pack " + std::string(pack_id) + ": " + std::to_string(added) +
               " new entries added, " + std::to_string(kept) + " existing entries kept, nothing removed";
    return text + " installed for pack " + std::string(pack_id);
}

void log_pack_event(std::string_view slot, std::uint64_t added, std::uint64_t kept, std::string_view pack_id) {
    append_core_log(pack_event_text(slot, added, kept, pack_id));
}

}  // namespace lwcore
