/*
 * Keeps tray-agent.json current while the shell runs and turns it, with two other signs, into a
 * presence answer. tray_heartbeat_loop calls TrayHeartbeat::beat, which rewrites the record under
 * a mutex; stop takes the same mutex, after which the next beat returns false and the loop ends.
 * On the reading side, probe_tray_presence combines the record's age, a process check and the
 * search for an installed shell. The period and the freshness span both pass through tray_wait, so
 * they shrink together under a time scale.
 */
#include "tray/tray_agent.hpp"

#include <unistd.h>

#include <thread>
#include <utility>

#include "foundation/fs.hpp"
#include "records/runtime_manifest.hpp"
#include "sharing/rovoze_cli.hpp"
#include "tray/tray_timing.hpp"

namespace lwcore {

namespace {

constexpr auto kHeartbeatPeriod = std::chrono::seconds(30);
// Three heartbeat periods, so a record stays fresh through two missed beats. Keep it well above
// the period, or a single late write makes a running shell look gone.
constexpr auto kHeartbeatFreshFor = std::chrono::seconds(90);

constexpr std::string_view kPresentMessage = "Menu bar / tray agent is running on this machine.";
constexpr std::string_view kInstalledNotRunningMessage =
    "Lumenweaver is installed but the tray agent is NOT running \u2014 you will not see a menu bar icon until "
    "it starts.";
constexpr std::string_view kAbsentMessage =
    "No Lumenweaver tray agent on this machine. Rovoze gateway may still be running headless without a "
    "visible tray.";

// Whether the record's `observedAt` lies less than the freshness span before `now`. Outside programs
// write the file, so the two times may be centuries apart: the span is taken with checked arithmetic,
// and one that does not fit is judged by its direction alone. A time after `now` is fresh.
bool heartbeat_fresh(const std::optional<std::string>& text, fdn::TimePoint now, const platform::Environment& env) {
    if (!text) return false;
    auto value = fdn::json::parse_value(*text);
    if (!value || !value->is_object()) return false;
    const auto* observed = value->find("observedAt");
    if (!observed || !observed->is_string()) return false;
    auto parsed = fdn::parse_rfc3339(observed->as_string());
    if (!parsed) return false;
    const auto span = fdn::checked_span(parsed->instant, now);
    if (!span) return parsed->instant > now;
    // The age is cut to whole seconds before the comparison: 89.9 s counts as 89 and is fresh,
    // 90.0 s is not. With a limit scaled down to 900 ms, an age of 0.95 s counts as 0 and is still
    // fresh.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(*span);
    const auto limit = tray_wait(kHeartbeatFreshFor, env);
    return std::chrono::duration_cast<std::chrono::milliseconds>(age) < limit;
}

}  // namespace

std::filesystem::path tray_agent_state_path(const platform::Environment& env) {
    return tray_agent_dir(env) / "tray-agent.json";
}

std::string tray_heartbeat_text(std::uint32_t pid, fdn::TimePoint observed, bool tray_only) {
    fdn::json::OrderedObject record;
    record.set("schema", "rovoze.tray-agent.heartbeat.v1");
    record.set("pid", pid);
    record.set("observedAt", fdn::utc_rfc3339(observed));
    record.set("trayOnly", tray_only);
    record.set("app", "lumenweaver-core");
    record.set("authority", "core-shell");
    record.set("version", kShellVersion);
    return fdn::json::to_compact(fdn::json::Value(std::move(record)));
}

void write_tray_heartbeat(const platform::Environment& env, bool tray_only) {
    const auto path = tray_agent_state_path(env);
    (void)fdn::create_folders(path.parent_path().string());
    (void)fdn::replace_file(path.string(),
                            tray_heartbeat_text(static_cast<std::uint32_t>(::getpid()), fdn::now(), tray_only));
}

TrayHeartbeat::TrayHeartbeat(platform::Environment env) : env_(std::move(env)) {}

bool TrayHeartbeat::beat(bool tray_only) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    // Done under the lock and before this object's first write, so the sweep cannot take a
    // temporary file one of its own beats is still using. It is tried once; a failure is not
    // repeated.
    if (!swept_) {
        (void)fdn::remove_stale_temp_files(tray_agent_state_path(env_).string());
        swept_ = true;
    }
    write_tray_heartbeat(env_, tray_only);
    return true;
}

// Waits for a beat that is being written, then removes what it wrote. A second call is harmless,
// since a missing record is fine.
void TrayHeartbeat::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    remove_tray_agent_record(tray_agent_dir(env_));
}

void tray_heartbeat_loop(TrayHeartbeat& heartbeat, bool tray_only) {
    const auto period =
        tray_wait(std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatPeriod), heartbeat.environment());
    for (;;) {
        // The wait comes first, so this loop's first record appears one full period after it
        // starts. stop() does not wake the sleep: the thread may live up to a period longer, and
        // the heartbeat object must outlive it.
        std::this_thread::sleep_for(period);
        if (!heartbeat.beat(tray_only)) return;
    }
}

fdn::json::Value probe_tray_presence(const platform::Environment& env, const TrayPresenceSources& sources) {
    // One clock reading serves both the freshness test and the answer's observedAt, so the two
    // agree.
    const auto now = sources.now ? sources.now() : fdn::now();
    const auto path = tray_agent_state_path(env);
    const bool fresh = heartbeat_fresh(read_tray_file(path), now, env);
    const auto app_path = sources.running || sources.install_prefix
                              ? find_shell_executable(sources.running.value_or(std::filesystem::path()), env,
                                                      sources.install_prefix)
                              : find_shell_executable(env);
    // Without a given pid this checks the calling process itself, so a probe made inside the shell
    // normally finds it running whatever the record says. A given pid of 0 is never running.
    const bool running = is_core_process_alive(sources.pid.value_or(static_cast<std::uint32_t>(::getpid())));
    std::string_view state = "absent", message = kAbsentMessage;
    // Either sign is enough: a record 120 s old with a live process is still "present", with
    // heartbeatFresh false beside it. The installed program decides only when both signs fail.
    if (fresh || running) state = "present", message = kPresentMessage;
    else if (app_path) state = "installed_not_running", message = kInstalledNotRunningMessage;

    fdn::json::OrderedObject presence;
    presence.set("schema", "rovoze.tray-presence.v1");
    presence.set("state", state);
    presence.set("honest", true);
    presence.set("message", message);
    presence.set("processRunning", running);
    presence.set("heartbeatFresh", fresh);
    presence.set("heartbeatPath", path.string());
    presence.set("appPath", app_path ? fdn::json::Value(app_path->string()) : fdn::json::Value(nullptr));
    presence.set("autostart", tray_startup_status(env));
    presence.set("observedAt", fdn::utc_rfc3339(now));
    return fdn::json::Value(std::move(presence));
}

fdn::Result<fdn::json::Value> probe_tray_presence(const platform::Environment& env) {
    return probe_tray_presence(env, TrayPresenceSources{});
}

}  // namespace lwcore
