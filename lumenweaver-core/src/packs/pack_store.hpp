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
#include "packs/pack_folders.hpp"
#include "records/installation.hpp"

namespace lwcore {

// Error code of pack-store operations that this build does not contain yet.
inline constexpr std::string_view kPackStoreNotAvailableCode = "PACK_STORE_NOT_AVAILABLE";

// Reads the pack feed once (also for an empty list), then installs or upgrades the listed packs in
// order, writing progress lines to standard output. The first failure ends it.
fdn::Result<void> install_pack_from_feed(const Installation& installation, const std::vector<std::string>& pack_ids);

// Links the store that the installer placed in <resource dir>/store into the pack trees that need it,
// following the bundled link plan. Without a plan there is nothing to do.
fdn::Result<void> link_resource_store(const std::filesystem::path& resource_dir);

// ---- Works of the desktop commands (not in this build: they answer kPackStoreNotAvailableCode) ----

// fetch_pack_feed: the whole feed of the target under the feed base.
fdn::Result<fdn::json::Value> fetch_pack_feed(const std::string& feed_base, const std::string& target);

// What install_pack hands its work, read from the shell state before the hand-off.
struct PackInstallRequest {
    std::string feed_base;
    std::string target;
    std::filesystem::path data_dir;
    std::string pack_id;
};
// Sends one "lw:pack-progress" payload to every open window.
using PackProgressSink = std::function<void(const fdn::json::Value& payload)>;
// install_pack: install or upgrade one pack, reporting download progress.
fdn::Result<fdn::json::Value> install_pack_with_progress(const PackInstallRequest& request,
                                                         const PackProgressSink& progress);

// Pretty JSON (two-space indent, no final line feed): profileId, source, defaultPacks, trayFaces,
// firstRun in this order.
fdn::Result<std::string> serialize_profile_selection(const ProfileSelection& selection);

}  // namespace lwcore
