#pragma once
// Where packs live under a root (the data folder, or the resource folder for packs placed by the
// installer), the marker files in and beside their trees, and the in-process claim of a pack folder.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"

namespace lwcore {

// Pack ids, slot names and asset file names become single path components: an empty name, ".",
// "..", or one holding "/", "\", ":" or NUL is refused with "<kind> is not a single name: <name>".
fdn::Result<void> check_single_name(std::string_view kind, std::string_view name);

// The kept upgrade described by `.pending-<id>/.pending-upgrade.json`.
struct PendingMarker {
    std::string version;
    std::string sha256;
    std::string asset;
    std::string staged_at;  // UTC RFC 3339, whole seconds, "Z"
};

fdn::Result<std::string> serialize_pending_marker(const PendingMarker& marker);

std::optional<std::filesystem::path> resolve_pack_dir(const std::filesystem::path& resource_dir,
                                                      const std::filesystem::path& data_dir, std::string_view id);
std::optional<std::string> installed_pack_version(const std::filesystem::path& root, std::string_view id);
std::optional<std::string> pack_install_problem(const std::filesystem::path& pack_dir);
std::optional<std::string> read_pack_stamp(const std::filesystem::path& folder);
std::filesystem::path pending_pack_dir(const std::filesystem::path& root, std::string_view id);
std::filesystem::path incoming_pack_dir(const std::filesystem::path& root, std::string_view id);
// "<pid>-<nanoseconds since 1970>" (0 for a clock before 1970).
std::string process_time_suffix();
std::string process_time_suffix_at(std::int64_t seconds, std::uint32_t nanos);
// The process id in a working name "<prefix><pid>" or "<prefix><pid>-<nanoseconds>"; none for any
// other name.
std::optional<long> working_name_pid(std::string_view name, std::string_view prefix);
// A move or removal refused because someone holds the file.
bool is_held_error(const fdn::OsError& error);

fdn::Result<void> write_pending_marker(const std::filesystem::path& source_tree,
                                       const std::filesystem::path& pending_dir, const PendingMarker& marker);
std::optional<PendingMarker> read_pending_marker(const std::filesystem::path& root, std::string_view id);

class PackGuard;

// The pack store's claims: the pack folders that an install, an upgrade or a start of this shell is
// working on. Made once with the supervisor's state and handed to every work that changes or starts
// a pack; it outlives every guard taken from it.
class PackClaims {
public:
    PackClaims() = default;
    PackClaims(const PackClaims&) = delete;
    PackClaims& operator=(const PackClaims&) = delete;

private:
    friend class PackGuard;
    friend fdn::Result<PackGuard> acquire_pack_guard(PackClaims& claims, const std::filesystem::path& root,
                                                     std::string_view id);
    std::mutex mutex_;
    std::set<std::string> keys_;
};

// Owns the claim of `<root>/packs/<id>` in its claims until it is dropped.
class PackGuard {
public:
    PackGuard(PackGuard&& other) noexcept : claims_(other.claims_), key_(std::move(other.key_)) { other.key_.clear(); }
    PackGuard& operator=(PackGuard&&) = delete;
    PackGuard(const PackGuard&) = delete;
    ~PackGuard();

private:
    friend fdn::Result<PackGuard> acquire_pack_guard(PackClaims& claims, const std::filesystem::path& root,
                                                     std::string_view id);
    PackGuard(PackClaims& claims, std::string key) : claims_(&claims), key_(std::move(key)) {}
    PackClaims* claims_;
    std::string key_;
};

// Claims `<root>/packs/<id>`; refused with "pack <id> install is already in progress in this
// Lumenweaver; wait for it to finish" while another guard of `claims` holds the same folder.
fdn::Result<PackGuard> acquire_pack_guard(PackClaims& claims, const std::filesystem::path& root, std::string_view id);

}  // namespace lwcore
