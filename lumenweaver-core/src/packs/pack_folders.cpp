/*
 * Works out where the installed, pending and incoming trees of a pack lie, judges from the files
 * in a tree whether it can be used, and keeps two workers of this process off the same pack. A
 * kept upgrade is a tree renamed into place with its marker written afterwards, and it is read
 * back only when marker and stamp name the same version. Claims are path keys in a set under a
 * mutex: acquire_pack_guard enters one and the guard's destructor takes it out.
 */
#include "packs/pack_folders.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include "transfer/fill_text.hpp"
#include <mutex>
#include <set>
#include <system_error>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "foundation/utf8.hpp"
#include "packs/link_plan.hpp"
#include "foundation/text.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;

constexpr auto kPendingMarker = json::record<PendingMarker>(
    "PendingMarker", json::Lenient, json::member<&PendingMarker::version>("version"),
    json::member<&PendingMarker::sha256>("sha256"), json::member<&PendingMarker::asset>("asset"),
    json::member<&PendingMarker::staged_at>("stagedAt"))
                                        .objects_only();

// Markers and stamps are small; anything that is not a regular file of at most this size is unreadable.
constexpr std::size_t kPackMarkerLimit = 64 * 1024;

// A missing, oversized, irregular or badly encoded file gives the same empty result, so callers
// cannot tell absence from damage.
std::optional<std::string> read_utf8(const fs::path& p) {
    auto text = fdn::read_regular_file(p.string(), kPackMarkerLimit);
    if (!text || !fdn::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace

fdn::Result<void> check_single_name(std::string_view kind, std::string_view name) {
    // The length 4 is given because the set of characters ends in NUL: built from the pointer
    // alone, the view would stop after the colon and names holding NUL would pass.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos)
        return fdn::fail(fill("{} is not a single name: {}", kind, fdn::utf8_lossy(name)));
    return {};
}

fdn::Result<std::string> serialize_pending_marker(const PendingMarker& marker) {
    return json::record_to_indented(kPendingMarker, marker);
}

std::optional<std::string> read_pack_stamp(const fs::path& folder) {
    auto text = read_utf8(folder / ".pack-version");
    if (!text) return std::nullopt;
    // Trimming lets a stamp written as "1.2.0" plus a newline equal the version "1.2.0"; a stamp
    // of nothing but space counts as none.
    std::string stamp(fdn::trim_unicode_space(*text));
    if (stamp.empty()) return std::nullopt;
    return stamp;
}

// Returns the first problem found, and nothing for a usable tree, so an empty result is the good
// case here.
std::optional<std::string> pack_install_problem(const fs::path& pack_dir) {
    if (!read_pack_stamp(pack_dir)) return "no .pack-version stamp";
    if (auto mark = read_utf8(pack_dir / ".pack-incomplete"))
        return fill("marked incomplete: {}", fdn::trim_unicode_space(*mark));
    if (auto links = check_links_materialised(pack_dir); !links) return links.error().message();
    return std::nullopt;
}

std::optional<std::string> installed_pack_version(const fs::path& root, std::string_view id) {
    // The id is checked before it is joined to the path, since ".." or "a/b" would name a folder
    // other than a direct child of packs.
    if (!check_single_name("pack id", id)) return std::nullopt;
    const fs::path folder = root / "packs" / id;
    auto stamp = read_pack_stamp(folder);
    if (!stamp || pack_install_problem(folder)) return std::nullopt;
    return stamp;
}

// The copy in the resource folder wins and only has to be a folder; the one in the data folder
// must also pass installed_pack_version.
std::optional<fs::path> resolve_pack_dir(const fs::path& resource_dir, const fs::path& data_dir, std::string_view id) {
    if (!check_single_name("pack id", id)) return std::nullopt;
    const fs::path bundled = resource_dir / "packs" / id;
    if (fdn::is_folder_followed(bundled)) return bundled;
    const fs::path installed = data_dir / "packs" / id;
    if (fdn::is_folder_followed(installed) && installed_pack_version(data_dir, id)) return installed;
    return std::nullopt;
}

fs::path pending_pack_dir(const fs::path& root, std::string_view id) {
    return root / "packs" / fill(".pending-{}", id);
}

fs::path incoming_pack_dir(const fs::path& root, std::string_view id) {
    return root / "packs" / fill(".incoming-{}-{}", id, static_cast<long>(::getpid()));
}

std::string process_time_suffix_at(std::int64_t seconds, std::uint32_t nanos) {
    if (seconds < 0) return fill("{}-0", static_cast<long>(::getpid()));
    // Computed in 128 bits because the product of a large seconds value and 1000000000 does not
    // fit 64 bits. For example, 1 second and 5 nanoseconds give 1000000005.
    const unsigned __int128 total = static_cast<unsigned __int128>(seconds) * 1'000'000'000u + nanos;
    // std::format has no 128-bit integers; the digits are built by hand.
    std::string digits;
    unsigned __int128 rest = total;
    // The lowest digit comes out first, so each one is put in front: 120 grows as "0", "20",
    // "120". The loop runs at least once, so a total of 0 still gives "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
        rest /= 10;
    } while (rest != 0);
    return fill("{}-{}", static_cast<long>(::getpid()), digits);
}

std::string process_time_suffix() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return process_time_suffix_at(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// With the prefix ".staging-a-", the name ".staging-a-42-1000" gives 42, while ".staging-a-b-42"
// gives nothing because "b" is not a number.
std::optional<long> working_name_pid(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    const std::string_view pid_text = rest.substr(0, dash);
    auto digits = [](std::string_view t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Without a dash the whole rest is the process id. With one, digits must follow it, so "42-"
    // is refused.
    if (!digits(pid_text) || (dash != std::string_view::npos && !digits(rest.substr(dash + 1)))) return std::nullopt;
    long pid = 0;
    auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // A number too large for long sets ec and is refused, as is 0.
    if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool is_held_error(const fdn::OsError& error) {
    switch (error.code) {
        case EACCES:
        case EPERM:
        case EBUSY:
        case ETXTBSY: return true;
        default: return false;
    }
}

fdn::Result<void> write_pending_marker(const fs::path& source_tree, const fs::path& pending_dir,
                                       const PendingMarker& marker) {
    std::error_code ec;
    // An earlier pending tree has to go first, because rename does not replace a folder that has
    // content. An error here is not lost: what remains makes the rename below fail, and that is
    // reported.
    fs::remove_all(pending_dir, ec);
    if (::rename(source_tree.c_str(), pending_dir.c_str()) != 0)
        return fdn::fail(fill("cannot keep the verified pack for a later retry at {}: {}", pending_dir.string(),
                                     fdn::OsError::from_errno(errno).described()));
    // A stop between the rename and the marker leaves a tree without a marker; read_pending_marker
    // then returns nothing, and the next install removes that tree.
    fdn::crash_point("packs.pending.kept");
    auto bytes = serialize_pending_marker(marker);
    if (!bytes) return fdn::fail(fill("cannot serialize pending marker: {}", bytes.error().message()));
    // Replaced atomically: a reader never sees half a marker, and a crash never leaves an empty one.
    const fs::path file = pending_dir / ".pending-upgrade.json";
    if (auto written = fdn::replace_file(file.string(), *bytes); !written)
        return fdn::fail(fill("cannot write pending marker in {}: {}", pending_dir.string(),
                                     written.error().os.described()));
    return {};
}

std::optional<PendingMarker> read_pending_marker(const fs::path& root, std::string_view id) {
    if (!check_single_name("pack id", id)) return std::nullopt;
    const fs::path folder = pending_pack_dir(root, id);
    auto text = read_utf8(folder / ".pending-upgrade.json");
    if (!text) return std::nullopt;
    auto marker = json::read_record(*text, kPendingMarker);
    if (!marker) return std::nullopt;
    auto stamp = read_pack_stamp(folder);
    // The marker speaks for the tree only while the tree's own stamp agrees with it.
    if (!stamp || *stamp != marker->version) return std::nullopt;
    return std::move(*marker);
}

PackGuard::~PackGuard() {
    // A moved-from guard has an empty key and releases nothing, so a claim is erased once, by the
    // guard that holds it last.
    if (key_.empty()) return;
    std::lock_guard lock(claims_->mutex_);
    claims_->keys_.erase(key_);
}

fdn::Result<PackGuard> acquire_pack_guard(PackClaims& claims, const fs::path& root, std::string_view id) {
    // Component by component: "a//b" and "a/./b" name the same folder.
    const std::string key = (root / "packs" / id).lexically_normal().string();
    // The mutex covers only the change to the set. The claim itself outlasts it, until the guard
    // is destroyed, and a second caller is refused at once instead of waiting.
    std::lock_guard lock(claims.mutex_);
    if (!claims.keys_.insert(key).second)
        return fdn::fail(
            fill("pack {} install is already in progress in this Lumenweaver; wait for it to finish", id));
    return PackGuard(claims, key);
}

}  // namespace lwcore
