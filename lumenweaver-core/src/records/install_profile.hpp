#pragma once
// Install profiles: which packs an installation provides by default, which tray faces it offers and
// what opens at the first start; the rule that picks the profile in force for one run, and the
// marker `profile.json` that carries a choice from one run to the next.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "records/runtime_manifest.hpp"

namespace lwcore {

inline constexpr std::string_view kInstallProfileSchema = "lumenweaver.install-profile.v1";
inline constexpr std::string_view kProfileMarkerFile = "profile.json";

// Where the selected profile id came from.
inline constexpr std::string_view kSourceCliOverride = "cli-override";
inline constexpr std::string_view kSourceStored = "stored";
inline constexpr std::string_view kSourceInstallerDefault = "installer-default";
inline constexpr std::string_view kSourceDefault = "default";

struct ProfileSelection {
    std::string profile_id;
    std::string source;
    std::vector<std::string> default_packs;
    std::vector<std::string> tray_faces;
    std::string first_run;
};

ProfileSelection make_profile_selection(std::string_view profile_id, std::string_view source,
                                        const ProfileSpec& spec);

// Checks the declared profiles; the first fault's text.
fdn::Result<void> validate_install_profiles(const RuntimeManifest& manifest);

// Picks the profile in force: override, else the marker, else the installer default. Reads the
// marker but never writes it.
fdn::Result<ProfileSelection> select_install_profile(const RuntimeManifest& manifest,
                                                     const std::filesystem::path& data_dir,
                                                     const std::optional<std::string>& override_id);

// Makes `profile_id` the stored choice: the marker is replaced atomically. The selection returned
// has the source "stored".
fdn::Result<ProfileSelection> switch_install_profile(const RuntimeManifest& manifest,
                                                     const std::filesystem::path& data_dir,
                                                     std::string_view profile_id);

// Removes the temporary files that marker writes left behind when they were killed before their
// move (".profile.json.tmp-<pid>-..." whose process has ended). Each start calls it once.
void remove_stale_profile_marker_temps(const std::filesystem::path& data_dir);

// The marker's exact text for a profile id and a time text (two-space indent, final line feed).
std::string format_profile_marker(std::string_view profile_id, std::string_view updated_at);

}  // namespace lwcore
