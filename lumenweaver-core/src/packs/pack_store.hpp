#pragma once
// What the shell core uses of the pack store: installing from the feed, where an installed pack
// lives, the bundled store links and the JSON form of the install-profile selection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "packs/install_outcome.hpp"
#include "packs/pack_folders.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"

namespace lwcore {

// Error code of pack-store operations that this build does not contain yet.
inline constexpr std::string_view kPackStoreNotAvailableCode = "PACK_STORE_NOT_AVAILABLE";

// What the install needs of the supervisor, which sits above the store: stopping the pack's running
// service before its tree is replaced, and the finishing step after the pack guard is dropped
// (superseded trees removed, the released service started again).
struct PackServiceHooks {
    std::function<fdn::Result<ReleaseResult>(std::string_view pack_id)> release;
    std::function<fdn::Result<void>(std::string_view pack_id, const InstallOutcome& outcome, const ReleaseResult& release)>
        finish;
};

// One result line (without its line break) for the console; a line that cannot be written fails.
using ConsoleLines = std::function<fdn::Result<void>(std::string_view line)>;

// Reads the pack feed once (also for an empty list), then installs or upgrades the listed packs in
// order, each to its finishing step, writing "slot <s> ..." and "pack <id> installed at <path>" lines
// to `say` when given. The first failure ends it. Every request follows the proxy variables of `env`.
// Each pack's tree is replaced under its claim in `claims`.
fdn::Result<std::vector<std::pair<std::string, InstallOutcome>>> install_pack_from_feed(
    const Installation& installation, const std::vector<std::string>& pack_ids, PackClaims& claims,
    const PackServiceHooks& hooks, const ConsoleLines& say, const platform::Environment& env);

// Links the store that the installer placed in <resource dir>/store into the pack trees that need it,
// following the bundled link plan. Without a plan there is nothing to do.
fdn::Result<void> link_resource_store(const std::filesystem::path& resource_dir);

// ---- Works of the desktop commands ----

// fetch_pack_feed: the whole feed of the target under the feed base.
fdn::Result<fdn::json::Value> fetch_pack_feed(const std::string& feed_base, const std::string& target,
                                              const platform::Environment& env);

// What install_pack hands its work, read from the shell state before the hand-off.
struct PackInstallRequest {
    std::string feed_base;
    std::string target;
    std::filesystem::path data_dir;
    std::string pack_id;
};
// Sends one "lw:pack-progress" payload to every open window.
using PackProgressSink = std::function<void(const fdn::json::Value& payload)>;
// install_pack: install or upgrade one pack, reporting download progress; the reply {ok, id, version,
// state, pending, reason, path, slotsInstalled}.
fdn::Result<fdn::json::Value> install_pack_with_progress(const PackInstallRequest& request,
                                                         const PackProgressSink& progress, PackClaims& claims,
                                                         const PackServiceHooks& hooks, const platform::Environment& env);

// Pretty JSON (two-space indent, no final line feed): profileId, source, defaultPacks, trayFaces,
// firstRun in this order.
fdn::Result<std::string> serialize_profile_selection(const ProfileSelection& selection);
// The same record as a JSON value (members in the same order), for replies that carry it.
fdn::json::Value profile_selection_value(const ProfileSelection& selection);

}  // namespace lwcore
