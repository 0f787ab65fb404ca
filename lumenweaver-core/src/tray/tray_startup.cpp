#include "tray/tray_agent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "foundation/fs.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/system_opener.hpp"
#include "sharing/rovoze_cli.hpp"
#include "shell_log/shell_log.hpp"

namespace lwcore {

namespace {

constexpr std::string_view kStartupMarkerName = "tray-startup-initialized";
constexpr std::string_view kStartupMarkerText = "default-enabled-v1\n";
constexpr std::string_view kNoShellExecutable =
    "Lumenweaver.app / lumenweaver-core.exe not found \u2014 install the desktop shell first.";

// A regular file at `path`, links followed; anything else, or a path that cannot be looked at, is not.
bool regular_file_followed(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the entry for the shell found here and, with `start_now`, starts that shell tray-only at
// once; a shell already running takes the start over and the new one ends.
fdn::Result<void> register_tray_startup(const platform::Environment& env, bool start_now) {
    auto executable = find_shell_executable(env);
    if (!executable) return fdn::fail(std::string(kNoShellExecutable));
    const auto path = tray_startup_entry_path(env);
    if (path.has_parent_path()) {
        if (auto made = fdn::create_folders(path.parent_path().string()); !made)
            return fdn::fail(made.error().described());
    }
    if (auto written = fdn::replace_file(path.string(), tray_startup_entry(executable->string())); !written)
        return fdn::fail(written.error().os.described());
    if (start_now) (void)spawn_detached({executable->string(), "--tray-only"}, env);
    return {};
}

}  // namespace

std::filesystem::path tray_startup_entry_path(const platform::Environment& env) {
    auto config = platform::known_folder(platform::KnownFolder::Config, env);
    return config.value_or(std::filesystem::path(".") / ".config") / "autostart" / "Lumenweaver-Tray.desktop";
}

std::string tray_startup_entry(std::string_view executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Lumenweaver Tray\n"
           "Exec=" +
           platform::desktop_entry_exec_argument(executable) + " --tray-only\n";
}

fdn::json::Value tray_startup_status(const platform::Environment& env) {
    const auto path = tray_startup_entry_path(env);
    fdn::json::OrderedObject status;
    status.set("platform", "linux");
    status.set("enabled", regular_file_followed(path));
    status.set("loaded", regular_file_followed(path));
    status.set("file", path.string());
    return fdn::json::Value(std::move(status));
}

fdn::Result<fdn::json::Value> tray_autostart_status(const platform::Environment& env) {
    return tray_startup_status(env);
}

fdn::Result<fdn::json::Value> tray_autostart_set(const platform::Environment& env, bool enabled) {
    if (enabled) {
        TRY(register_tray_startup(env, true));
    } else {
        const auto path = tray_startup_entry_path(env);
        struct stat st {};
        // unlink, not remove: a folder in the entry's place is refused, never taken away.
        if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0)
            return fdn::fail(fdn::OsError::from_errno(errno).described());
    }
    fdn::json::OrderedObject reply;
    reply.set("ok", true);
    reply.set("enabled", enabled);
    reply.set("status", tray_startup_status(env));
    return fdn::json::Value(std::move(reply));
}

void ensure_default_tray_startup(const std::filesystem::path& data_dir, const platform::Environment& env) {
    const auto marker = data_dir / kStartupMarkerName;
    if (regular_file_followed(marker)) return;
    // An entry already there (the user's or an installer's) is left as it is.
    const fdn::json::Value status = tray_startup_status(env);
    const auto* enabled = status.find("enabled");
    if (!(enabled && enabled->is_bool() && enabled->as_bool())) {
        if (auto registered = register_tray_startup(env, false); !registered) {
            append_core_log("default tray startup registration failed: " + registered.error().text);
            return;
        }
    }
    if (auto written = fdn::replace_file(marker.string(), kStartupMarkerText); !written)
        append_core_log("default tray startup registration failed: " + written.error().os.described());
}

}  // namespace lwcore
