/*
 * Decides which install profile is in force and keeps the user's choice in a marker file in the
 * data folder. The manifest declares the profiles, and validate_install_profiles checks them
 * against the fixed lists here and the manifest's packs. select_install_profile only reads: it
 * looks up an id from the override, the marker or the installer default, in that order.
 * switch_install_profile validates first and then writes the marker, which a later selection reads
 * back. One JSON table serves both reading and writing, so the two sides agree on member names.
 */
#include "records/install_profile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>

#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "foundation/text.hpp"
#include "shell_log/time_text.hpp"

namespace lwcore {
namespace {

namespace json = fdn::json;

// A profile that offers a face outside this list fails validation, so a new face must be added
// here before a manifest may name it.
constexpr std::array<std::string_view, 8> kTrayFaces = {
    "home", "quit", "sharing", "open-file", "autostart", "open-folder", "add-workspace", "import-workspaces"};
// The marker is a few lines; a longer file is refused before it is read whole.
constexpr std::size_t kProfileMarkerLimit = 64 * 1024;

// The values `firstRun` may take; the text is compared whole, so "home-and-sharing" is a value of
// its own and not a combination that gets split.
constexpr std::array<std::string_view, 3> kFirstRunTargets = {"home", "sharing", "home-and-sharing"};

// Linear search, which is enough for the short constant lists it is called with.
template <class C>
bool contains(const C& c, std::string_view v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

// The set holds views into `items`, so nothing is copied. Comparison is byte for byte: {"home",
// "quit", "home"} returns true at the third item, while "Home" and "home" count as different.
bool has_repeat(const std::vector<std::string>& items) {
    std::set<std::string_view> seen;
    for (const auto& i : items)
        if (!seen.insert(i).second) return true;
    return false;
}

// Builds the list shown in error texts: {"a", "b"} gives "a, b". The separator depends on `out`
// already holding text, so an empty item at the front gets none.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) {
        if (!out.empty()) out += ", ";
        out += i;
    }
    return out;
}

// The marker's content, for reading and writing alike. `updated_at` is carried along but plays no
// part in picking a profile.
struct StoredProfile {
    std::string schema;
    std::string profile_id;
    std::string updated_at;
};

// Read leniently: members other than these three are ignored, a member given twice is refused.
constexpr auto kStoredProfile = json::record<StoredProfile>(
    "StoredProfile", json::Lenient, json::member<&StoredProfile::schema>("schema"),
    json::member<&StoredProfile::profile_id>("profileId"), json::member<&StoredProfile::updated_at>("updatedAt"));

// Checks the form of the document only. Whether the schema is the supported one and the id is
// declared is left to select_install_profile, which has the manifest.
fdn::Result<StoredProfile> parse_stored_profile(std::string_view text) {
    auto p = json::read_record(text, kStoredProfile, {.input = json::Input::Bytes, .member_paths = false});
    if (!p) return fdn::fail(p.error().text());
    return std::move(*p);
}

}  // namespace

// The selection owns copies of the lists, so it stays valid after the manifest it came from is
// gone.
ProfileSelection make_profile_selection(std::string_view profile_id, std::string_view source,
                                        const ProfileSpec& spec) {
    return ProfileSelection{std::string(profile_id), std::string(source), spec.default_packs, spec.tray_faces,
                            spec.first_run};
}

// Stops at the first fault. Profiles are visited in byte order of their ids, so the same manifest
// reports the same fault each time.
fdn::Result<void> validate_install_profiles(const RuntimeManifest& manifest) {
    for (std::string_view required : {"full", "compute"})
        if (!manifest.profiles.contains(std::string(required)))
            return fdn::fail("runtime manifest is missing required profile " + std::string(required));
    // Views into the manifest's own pack ids, valid because the manifest is not changed during the
    // call.
    std::set<std::string_view> pack_ids;
    for (const auto& p : manifest.packs) pack_ids.insert(p.id);
    for (const auto& [id, spec] : manifest.profiles) {
        if (spec.tray_faces.empty()) return fdn::fail("runtime profile " + id + " has no tray faces");
        // An empty list of default packs passes, unlike an empty list of tray faces.
        if (has_repeat(spec.default_packs)) return fdn::fail("runtime profile " + id + " repeats a default pack");
        if (has_repeat(spec.tray_faces)) return fdn::fail("runtime profile " + id + " repeats a tray face");
        // Collected before failing, so that one message names every unsupported face of this
        // profile; the missing packs below are handled the same way.
        std::vector<std::string> unsupported;
        for (const auto& f : spec.tray_faces)
            if (!contains(kTrayFaces, f)) unsupported.push_back(f);
        if (!unsupported.empty())
            return fdn::fail("runtime profile " + id + " names unsupported tray faces: " + join(unsupported));
        if (!contains(kFirstRunTargets, spec.first_run))
            return fdn::fail("runtime profile " + id + " has unsupported firstRun " + spec.first_run);
        std::vector<std::string> unavailable;
        for (const auto& p : spec.default_packs)
            if (!pack_ids.contains(p)) unavailable.push_back(p);
        if (!unavailable.empty())
            return fdn::fail("runtime profile " + id + " names unavailable default packs: " + join(unavailable));
    }
    return {};
}

fdn::Result<ProfileSelection> select_install_profile(const RuntimeManifest& manifest,
                                                     const std::filesystem::path& data_dir,
                                                     const std::optional<std::string>& override_id) {
    std::string default_id = "full";
    std::string_view default_source = kSourceDefault;
    if (manifest.install_profile) {
        const std::string& ip = *manifest.install_profile;
        // The installer may choose only "full" or "compute", even when the manifest declares more
        // profiles. The test comes before the override is looked at, so a bad `installProfile`
        // fails the selection even when an override is given.
        if ((ip != "full" && ip != "compute") || !manifest.profiles.contains(ip))
            return fdn::fail("unknown installer profile: " + ip);
        default_id = ip;
        default_source = kSourceInstallerDefault;
    }
    // An override returns before the marker is touched, so a malformed marker does not stop such a
    // run. The id must match exactly; no white space is trimmed here.
    if (override_id) {
        auto it = manifest.profiles.find(*override_id);
        if (it == manifest.profiles.end()) return fdn::fail("unknown install profile: " + *override_id);
        return make_profile_selection(it->first, kSourceCliOverride, it->second);
    }
    const std::filesystem::path marker = data_dir / kProfileMarkerFile;
    struct stat st{};
    // A missing marker, or one that is not a regular file, means no choice was stored and leads to
    // the default. Once a regular file is there, any fault in it is an error: falling back
    // silently would replace the user's choice with another profile.
    if (::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        auto text = fdn::read_regular_file(marker.string(), kProfileMarkerLimit);
        if (!text)
            return fdn::fail(text.error().in("cannot read install profile marker " + marker.string()));
        auto stored = parse_stored_profile(*text);
        if (!stored)
            return fdn::fail(fdn::Error::context("install profile marker is malformed (" + marker.string() + ")", stored.error()));
        // Compared before the id is used, so a marker of another schema is reported as such and
        // not as an unknown profile.
        if (stored->schema != kInstallProfileSchema)
            return fdn::fail("unsupported install profile marker schema: " + stored->schema);
        auto it = manifest.profiles.find(stored->profile_id);
        if (it == manifest.profiles.end())
            return fdn::fail("install profile marker names unknown profile: " + stored->profile_id);
        return make_profile_selection(it->first, kSourceStored, it->second);
    }
    // The start validates the profiles first; a caller that did not still gets an answer, not a throw.
    const auto fallback = manifest.profiles.find(default_id);
    // Only "full" can be missing here, since an installer default was already found in the
    // manifest above.
    if (fallback == manifest.profiles.end())
        return fdn::fail("runtime manifest is missing required profile " + default_id);
    return make_profile_selection(default_id, default_source, fallback->second);
}

void remove_stale_profile_marker_temps(const std::filesystem::path& data_dir) {
    // The temporary name, ".profile.json.tmp-<pid>-<ns>", is the one the sweep recognises; a file
    // whose writer still runs is a write in progress and stays.
    (void)fdn::remove_stale_temp_files((data_dir / kProfileMarkerFile).string());
}

std::string format_profile_marker(std::string_view profile_id, std::string_view updated_at) {
    const StoredProfile marker{std::string(kInstallProfileSchema), std::string(profile_id), std::string(updated_at)};
    return json::record_to_indented(kStoredProfile, marker) + "\n";
}

// The manifest and the id are checked before anything is created, so a refused switch leaves the
// disk as it was.
fdn::Result<ProfileSelection> switch_install_profile(const RuntimeManifest& manifest,
                                                     const std::filesystem::path& data_dir,
                                                     std::string_view profile_id_in) {
    TRY(validate_install_profiles(manifest));
    // Trimmed before the lookup, so " compute " selects "compute", and the trimmed text is what
    // the marker stores.
    const std::string profile_id(fdn::trim_unicode_space(profile_id_in));
    auto it = manifest.profiles.find(profile_id);
    if (it == manifest.profiles.end()) return fdn::fail("unknown install profile: " + profile_id);

    std::error_code ec;
    // A folder that already exists is no error; `ec` is set only when the folder cannot be made.
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fdn::fail("cannot create profile directory " + data_dir.string() + ": " + ec.message());

    const std::filesystem::path marker = data_dir / kProfileMarkerFile;
    const SysNanos now = now_utc();
    // A clock set before 1970 would give a negative count and put a second minus sign into the
    // name; it is raised to 0.
    const long long nanos = std::max<long long>(0, now.time_since_epoch().count());
    const std::filesystem::path temp =
        data_dir / (".profile.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
    const std::string text = format_profile_marker(profile_id, utc_rfc3339(now, SecondsFormat::Secs));

    // Written beside the marker under a name of this process and moment, flushed, then moved over
    // the marker: readers see the old marker or the new one, never a partial file.
    fdn::ReplaceOptions options;
    options.temp_path = temp.string();
    options.exclusive = true;
    auto replaced = fdn::replace_file(marker.string(), text, options);
    if (!replaced) {
        const fdn::ReplaceFailure& f = replaced.error();
        // Faults up to the flush of the new file name the temporary path; those of the move and
        // the folder flush name the marker.
        switch (f.step) {
            case fdn::ReplaceStep::create_temp:
                return fdn::fail("cannot create profile marker " + temp.string() + ": " + f.os.text);
            case fdn::ReplaceStep::write:
            case fdn::ReplaceStep::close:
                return fdn::fail("cannot write profile marker " + temp.string() + ": " + f.os.text);
            case fdn::ReplaceStep::sync_file:
                return fdn::fail("cannot sync profile marker " + temp.string() + ": " + f.os.text);
            case fdn::ReplaceStep::rename:
            case fdn::ReplaceStep::sync_folder:
                return fdn::fail("cannot atomically replace profile marker " + marker.string() + ": " + f.os.text);
        }
    }
    return make_profile_selection(it->first, kSourceStored, it->second);
}

}  // namespace lwcore
