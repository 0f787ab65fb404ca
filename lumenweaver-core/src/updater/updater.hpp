#pragma once
// The shell's self-update: the updater's record (`UpdaterManager`) with its status document, the
// event that announces each change of phase to the pages, the check of the signed release feed and the
// bounded download of a newer release, which is held only once its signature verifies with the
// built-in key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_helpers/app_handle.hpp"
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
    // The proxy variables of the requests.
    platform::Environment env = platform::Environment::of({});
    std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
    // How long the feed or a download may send nothing before it fails.
    std::chrono::milliseconds stall{60'000};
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

private:
    UpdaterConfig config_;
    mutable std::mutex mutex_;
    std::string status_ = "idle";
    std::optional<fdn::json::Value> update_info_;
    std::uint32_t progress_ = 0;
    std::optional<std::string> error_;
    std::optional<std::string> last_checked_at_;
    std::optional<HeldUpdate> held_;
};

// The percentage of a download: 0 while no length was announced, else received * 100 / total in
// 64-bit arithmetic, at most 99 (100 is only reached once the package has verified).
std::uint32_t download_percent(std::uint64_t received, std::uint64_t total);

// A feed's RFC 3339 pub_date as the status document shows it: "2025-03-01 9:05:00.0 +00:00:00" (the
// date, the hour without a leading zero, the fraction without trailing zeros but at least one digit,
// the offset with seconds).
fdn::Result<std::string> release_date_text(std::string_view rfc3339);

// Whether `candidate` is a newer semantic version than `current` (pre-releases before their release,
// build metadata ignored); none when either is no semantic version.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current);

// Applies the patch, then sends the resulting status document to every open window as
// "lwcode:update-event" (from the loop thread).
void emit_update_event(const AppHandle& app, UpdaterManager& updater, const fdn::json::Value& patch);

// One check of the release feed, and the download of a newer release; reports through events, log
// lines and, when `interactive`, dialogs, and returns the document it ended with. Blocks: runs on a
// worker, never on the loop thread.
fdn::json::Value run_update_check(const AppHandle& app, UpdaterManager& updater, bool interactive);

// The updater plugin's "check" as pages call it: the release the signed feed offers when it is newer,
// as {version, releaseDate, releaseNotes}, once its signature's key id, global signature and version
// verify with the built-in key; null when the feed offers nothing newer, and in a developer stage,
// where the feed is never asked. Changes nothing in the record and sends no event. Blocks. Errors:
// "updater unavailable: {why}", "update check failed: {why}", or a refused signature's text.
fdn::Result<fdn::json::Value> check_release_feed(const UpdaterManager& updater);

// update_install: {"ok":false,"reason":"No update downloaded"} when nothing is held. Installing a
// held update is not part of this build yet.
fdn::Result<fdn::json::Value> install_downloaded_update(UpdaterManager& updater);

}  // namespace lwcore
