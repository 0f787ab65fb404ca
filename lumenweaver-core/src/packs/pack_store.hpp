#pragma once
// What the shell core uses of the pack store: installing from the feed, where an installed pack
// lives, the bundled store links and the JSON form of the install-profile selection.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "records/installation.hpp"

namespace lwcore {

// Error code of pack-store operations that this build does not contain yet.
inline constexpr std::string_view kPackStoreNotAvailableCode = "PACK_STORE_NOT_AVAILABLE";

// Reads the pack feed once (also for an empty list), then installs or upgrades the listed packs in
// order, writing progress lines to standard output. The first failure ends it.
fdn::Result<void> install_pack_from_feed(const Installation& installation, const std::vector<std::string>& pack_ids);

// The folder in which pack `id` is usable: <resource dir>/packs/<id> when that is a directory,
// else <data dir>/packs/<id> when that holds a usable install (a non-blank `.pack-version` stamp and
// no `.pack-incomplete` mark); else none, meaning "not installed".
std::optional<std::filesystem::path> resolve_packs_dir(const std::filesystem::path& resource_dir,
                                                       const std::filesystem::path& data_dir, std::string_view id);

// Links the store that the installer placed in <resource dir>/store into the pack trees that need it,
// following the bundled link plan. Without a plan there is nothing to do.
fdn::Result<void> link_resource_store(const std::filesystem::path& resource_dir);

// Pretty JSON (two-space indent, no final line feed): profileId, source, defaultPacks, trayFaces,
// firstRun in this order.
fdn::Result<std::string> serialize_profile_selection(const ProfileSelection& selection);

}  // namespace lwcore
