#pragma once
// The tray agent: the heartbeat file tray-agent.json and the presence probe that reads it, the
// login-start entry that starts the shell tray-only, and the works of the tray's desktop commands
// (the workspace add and the pending intents: tray/workspace_add.hpp, tray/tray_intents.hpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "platform/desktop.hpp"
#include "platform/environment.hpp"
#include "tray/tray_files.hpp"

namespace lwcore {

// ---- Heartbeat and presence ----------------------------------------------------------------------

// tray-agent.json in the user's Rovoze folder (tray_agent_dir).
std::filesystem::path tray_agent_state_path(const platform::Environment& env);

// The heartbeat record as written: compact JSON, members schema, pid, observedAt, trayOnly, app,
// authority, version, no line feed.
std::string tray_heartbeat_text(std::uint32_t pid, fdn::TimePoint observed, bool tray_only);
// Writes tray-agent.json (atomically replaced, so no reader meets half a record) with this process's
// id and the present time. Failures are dropped: the next beat tries again.
void write_tray_heartbeat(const platform::Environment& env, bool tray_only);

// The shell's own heartbeat: the beats rewrite the record until stop(), which removes it. A beat and
// the stop never overlap, so no beat in flight puts the record back after the shell removed it on
// its way out (a record left behind would call a gone shell present). The first beat also removes
// the temporary files of the record that a shell killed while writing it left behind.
class TrayHeartbeat {
public:
    explicit TrayHeartbeat(platform::Environment env);
    // Rewrites the record; false, writing nothing, once stopped.
    bool beat(bool tray_only);
    // Ends the beats and removes the record; no beat writes after it returned.
    void stop();
    const platform::Environment& environment() const { return env_; }

private:
    const platform::Environment env_;
    std::mutex mutex_;
    bool stopped_ = false;
    bool swept_ = false;
};

// The heartbeat thread's body: every 30 s (scaled by tray_wait) a beat, until the heartbeat stops.
void tray_heartbeat_loop(TrayHeartbeat& heartbeat, bool tray_only);

// What the presence probe looks at besides the files: the time, the shell's process and where the
// installed shell is looked for. The defaults are this process, the system clock and the program's
// own executable and install prefix.
struct TrayPresenceSources {
    std::function<fdn::TimePoint()> now;
    std::optional<std::uint32_t> pid;
    std::optional<std::filesystem::path> running;
    std::optional<std::filesystem::path> install_prefix;
};
// tray_presence: the heartbeat's age, the process check and the installed program, judged as
// "present", "installed_not_running" or "absent" with its sentence. Never fails.
fdn::json::Value probe_tray_presence(const platform::Environment& env, const TrayPresenceSources& sources);
fdn::Result<fdn::json::Value> probe_tray_presence(const platform::Environment& env);

// ---- Login start ---------------------------------------------------------------------------------

// $XDG_CONFIG_HOME/autostart/Lumenweaver-Tray.desktop ($HOME/.config when the variable is empty or
// not absolute).
std::filesystem::path tray_startup_entry_path(const platform::Environment& env);
// The entry's bytes for the shell at `executable`.
std::string tray_startup_entry(std::string_view executable);
// The entry's state, read anew: platform "linux", enabled and loaded (the entry's path names a regular
// file, links followed), file (its path). Never fails.
fdn::json::Value tray_startup_status(const platform::Environment& env);
// tray_autostart_status: tray_startup_status as the command's answer.
fdn::Result<fdn::json::Value> tray_autostart_status(const platform::Environment& env);
// tray_autostart_set: writes (and starts the shell tray-only at once) or removes the entry; answers
// ok, enabled and the status read afterwards.
fdn::Result<fdn::json::Value> tray_autostart_set(const platform::Environment& env, bool enabled);
// The one-time default of a data folder (blocking; the start-up runs it on the pool): the entry is
// written unless there is one, then the marker tray-startup-initialized; once the marker is there,
// nothing happens.
void ensure_default_tray_startup(const std::filesystem::path& data_dir, const platform::Environment& env);

}  // namespace lwcore
