#include "packs/pack_store.hpp"

#include <sys/stat.h>

#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "records/unicode_space.hpp"

namespace lwcore {
namespace {

bool is_dir(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A pack's markers are small; anything that is not a regular file of at most this size is unreadable.
constexpr std::size_t kPackMarkerLimit = 64 * 1024;

std::optional<std::string> read_text(const std::filesystem::path& p) {
    auto text = fdn::read_regular_file(p.string(), kPackMarkerLimit);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// The trimmed `.pack-version` stamp; none when it is missing, unreadable or blank.
std::optional<std::string> read_pack_stamp(const std::filesystem::path& folder) {
    auto text = read_text(folder / ".pack-version");
    if (!text) return std::nullopt;
    std::string stamp = trim_unicode_space(*text);
    if (stamp.empty()) return std::nullopt;
    return stamp;
}

}  // namespace

fdn::Result<void> install_pack_from_feed(const Installation&, const std::vector<std::string>&) {
    return fdn::fail("installing packs from the pack feed is not available yet in this build", 0,
                     std::string(kPackStoreNotAvailableCode));
}

std::optional<std::filesystem::path> resolve_packs_dir(const std::filesystem::path& resource_dir,
                                                       const std::filesystem::path& data_dir, std::string_view id) {
    const std::filesystem::path bundled = resource_dir / "packs" / id;
    if (is_dir(bundled)) return bundled;
    const std::filesystem::path installed = data_dir / "packs" / id;
    if (is_dir(installed) && read_pack_stamp(installed) && !is_regular(installed / ".pack-incomplete"))
        return installed;
    return std::nullopt;
}

fdn::Result<void> link_resource_store(const std::filesystem::path& resource_dir) {
    const bool has_plan = is_regular(resource_dir / "store" / "link-plan.json") ||
                          is_regular(resource_dir / "link-plan.json");
    if (!has_plan) return {};
    return fdn::fail("linking the bundled store is not available yet in this build", 0,
                     std::string(kPackStoreNotAvailableCode));
}

namespace {
std::unexpected<fdn::Error> not_yet(std::string_view what) {
    return fdn::fail(std::string(what) + " is not available yet in this build", 0,
                     std::string(kPackStoreNotAvailableCode));
}
}  // namespace

fdn::Result<fdn::json::Value> list_packs(const SupervisorContext&) { return not_yet("listing packs"); }

fdn::Result<fdn::json::Value> fetch_pack_feed(const std::string&, const std::string&) {
    return not_yet("reading the pack feed");
}

fdn::Result<fdn::json::Value> install_pack_with_progress(const PackInstallRequest&, const PackProgressSink&) {
    return not_yet("installing packs from the pack feed");
}

fdn::Result<fdn::json::Value> apply_pending_upgrade(const SupervisorContext&, const std::string&) {
    return not_yet("applying pending pack upgrades");
}

fdn::Result<std::string> serialize_profile_selection(const ProfileSelection& selection) {
    namespace json = fdn::json;
    static constexpr auto kProfileSelection = json::record<ProfileSelection>(
        "ProfileSelection", json::Strict, json::member<&ProfileSelection::profile_id>("profileId"),
        json::member<&ProfileSelection::source>("source"),
        json::member<&ProfileSelection::default_packs>("defaultPacks"),
        json::member<&ProfileSelection::tray_faces>("trayFaces"),
        json::member<&ProfileSelection::first_run>("firstRun"));
    return json::record_to_indented(kProfileSelection, selection);
}

}  // namespace lwcore
