#pragma once
// The shell's self-update: the updater's record (`UpdaterManager`) with its status document, the
// event that announces each change of phase to the pages, the check of the signed release feed and the
// bounded download of a newer release, which is held only once its signature verifies with the
// built-in key, its install (the resource folder replaced, then the shell restarted) on request, when
// a tray-only shell is idle, or at quit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop_helpers/shell_tasks.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"

namespace lwcore {

inline constexpr std::string_view kUpdaterNotAvailableCode = "UPDATER_NOT_AVAILABLE";
inline constexpr std::string_view kUpdateEvent = "lwcode:update-event";
// What a release feed's reply and a release package may hold at most.
inline constexpr std::size_t kMaxUpdateFeedBytes = std::size_t{1} << 20;
inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t{512} << 20;

// The updater plugin's commands: "check", "download", "install", "download_and_install".
bool is_updater_operation(std::string_view operation);
// The operation's answer on a desktop that has no updater record of the shell's (the command layer
// answers them over the record otherwise): that the self-update is not available
// (kUpdaterNotAvailableCode).
fdn::Result<std::string> run_updater_operation(std::string_view operation, std::string_view args_json);

struct UpdaterConfig {
    // The release feed's latest.json for this build's platform; https, or http to a loopback host.
    std::string feed_url;
    // Base64 of the release signer's public-key file: the built-in key.
    std::string public_key;
    std::string current_version;
    // False in a developer stage: the feed is never asked.
    bool packaged = false;
    // Where a package is downloaded and a verified one waits for its install.
    std::filesystem::path download_dir;
    // The shell's environment as handed down: the requests' proxy variables, and what the restarted
    // program starts with.
    platform::Environment env = platform::Environment::of({});
    std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
    // How long the feed or a download may send nothing before it fails.
    std::chrono::milliseconds stall{60'000};

    // The packaged shell's resource folder (the folder that holds the program users start, see
    // records/install_layout.hpp), which an install replaces, and its program's file name there.
    std::filesystem::path resource_dir;
    std::string program_name = "lumenweaver-core";
    // False: installs act as on a file system that cannot exchange two folders in one step.
    bool rename_exchange = true;
    // The command line the shell started with, the program first: the restart uses it again.
    std::vector<std::string> command_line;
    // A tray-only shell installs a verified download by itself once no window is shown.
    bool tray_only = false;
    // What the shell above hands down. Its exit shutdown (the supervised services, its agent files and
    // lock, the session broker), run after a successful install before the restart.
    std::function<void()> shutdown_on_shell_exit;
    // Takes the supervisor table's lock and lets it go, so that an install waits for a supervisor
    // operation under way.
    std::function<void()> pass_supervisor_lock;
    // Starts the installed program in this process's place. Absent: restart_in_place with the command
    // line and `env`, and a start that fails ends the process with exit code 1 after its log line (the new
    // release is in place for the next start); a restart given here that returns ends the install.
    std::function<void(const std::filesystem::path& program)> restart;
};

// A release whose package arrived and verified, waiting to be installed.
struct HeldUpdate {
    std::string version;
    std::filesystem::path package;
};

// The updater's record, one per shell. Every member is read and changed under one lock, held only
// for the copy or change itself.
class UpdaterManager {
public:
    explicit UpdaterManager(UpdaterConfig config);
    // Stops the waits of its install threads and joins them.
    ~UpdaterManager();
    UpdaterManager(const UpdaterManager&) = delete;
    UpdaterManager& operator=(const UpdaterManager&) = delete;
    const UpdaterConfig& config() const { return config_; }

    // The status document: status, updateInfo, downloadProgress, error, lastCheckedAt.
    fdn::json::Value status() const;
    // update_status: the document followed by currentVersion and isPackaged.
    fdn::json::Value status_for_page() const;
    // Applies an event's patch member by member: a string `status`; any `updateInfo`; a non-negative
    // integer `downloadProgress` (its low 32 bits; anything else is 0); a string `error` or
    // `lastCheckedAt` (anything else clears it); other members and patches that are no object change
    // nothing.
    void apply(const fdn::json::Value& patch);
    // A check begins: none when the updater is busy (checking, available, downloading, installing,
    // or an update held), else the status becomes "checking" with no error, in the same locked step.
    bool begin_check();
    void set_progress(std::uint32_t percent);
    bool holds_update() const;
    void hold(HeldUpdate update);
    std::optional<HeldUpdate> take_held();
    // An install begins: takes the held update and, when there was one, sets the status "installing"
    // with no error, in one locked step.
    std::optional<HeldUpdate> begin_install();

    // Runs `body` on a thread of its own, which the record stops and joins when it ends; false when
    // no thread could be made.
    bool start_thread(std::function<void(std::stop_token)> body);
    // Sleeps for `wait` unless the record is ending; false when it ends.
    bool pause(std::stop_token stop, std::chrono::milliseconds wait);
    // Set while a delayed install waits: further requests meanwhile start no second one.
    std::atomic<bool> install_pending{false};

private:
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    UpdaterConfig config_;
    mutable std::mutex mutex_;
    std::string status_ = "idle";
    std::optional<fdn::json::Value> update_info_;
    std::uint32_t progress_ = 0;
    std::optional<std::string> error_;
    std::optional<std::string> last_checked_at_;
    std::optional<HeldUpdate> held_;
    // The install threads, and their sleeps' wake-up (each with a lock of its own).
    std::mutex workers_mutex_;
    std::vector<Worker> workers_;
    std::mutex pause_mutex_;
    std::condition_variable_any pause_cv_;
};

// The percentage of a download: 0 while no length was announced, else received * 100 / total in
// 64-bit arithmetic, at most 99 (100 is only reached once the package has verified).
std::uint32_t download_percent(std::uint64_t received, std::uint64_t total);

// A feed's RFC 3339 pub_date as the status document shows it: "2025-03-01 9:05:00.0 +00:00:00" (the
// date, the hour without a leading zero, the fraction without trailing zeros but at least one digit,
// the offset with seconds).
fdn::Result<std::string> release_date_text(std::string_view rfc3339);

// What the release feed's latest.json offers.
struct FeedRelease {
    std::string version;  // a semantic version
    std::optional<std::string> notes;
    std::optional<std::string> date;  // pub_date in the status document's form (release_date_text)
    std::string url;
    std::string signature;  // the signature file's text, decoded from the feed's base64
};
// The feed's body: "version", "url" and a base64 "signature" texts required, "notes" and "pub_date"
// optional.
fdn::Result<FeedRelease> read_release_feed(std::string_view body);

// Whether `candidate` is a newer semantic version than `current` (pre-releases before their release,
// build metadata ignored); none when either is no semantic version.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

// Applies the patch, then sends the resulting status document to every open window as
// "lwcode:update-event" (from the loop thread).
void emit_update_event(const ShellTasks& app, UpdaterManager& updater, const fdn::json::Value& patch);

// One check of the release feed, and the download of a newer release; reports through events, log
// lines and, when `interactive`, dialogs, and returns the document it ended with. In a tray-only
// shell a verified download starts idle_install_watcher. Blocks: runs on a worker, never on the loop
// thread.
fdn::json::Value run_update_check(const ShellTasks& app, UpdaterManager& updater, bool interactive);

// The updater plugin's "check" as pages call it: the release the signed feed offers when it is newer,
// as {version, releaseDate, releaseNotes}, once its signature's key id, global signature and version
// verify with the built-in key; null when the feed offers nothing newer or a release whose signature
// does not verify (logged as "update v{version} not offered: {why}"), and in a developer stage, where
// the feed is never asked. Changes nothing in the record and sends no event. Blocks. Errors:
// "updater unavailable: {why}", "update check failed: {why}".
fdn::Result<fdn::json::Value> check_release_feed(const ShellTasks& app, const UpdaterManager& updater);

// update_install: {"ok":false,"reason":"No update downloaded"} when nothing is held; else
// {"ok":true} at once, and install_update_and_restart runs 500 ms later on a thread of its own.
fdn::Result<fdn::json::Value> install_downloaded_update(const ShellTasks& app, UpdaterManager& updater);

// Takes the held update and installs it ("installing" meanwhile, no event); a success shuts the shell
// down and restarts it in this process, a failure logs "update install failed: <text>", holds the
// update again and ends in "error". Nothing held: nothing happens. Blocks; never on the loop thread.
void install_update_and_restart(const ShellTasks& app, UpdaterManager& updater);

// While an update is held: every 750 ms, once no window is shown or minimized (a window whose state
// cannot be read counts as shown), installs it. The body of the tray-only watcher thread.
void idle_install_watcher(const ShellTasks& app, UpdaterManager& updater, std::stop_token stop);

// At quit: takes the held update and puts it in the resource folder's place; the exit then goes on
// (no restart). A failure drops the update and gives its text. Nothing held: success.
fdn::Result<void> install_held_update_at_quit(UpdaterManager& updater);

}  // namespace lwcore
