#pragma once
// Replacing a pack's tree: renames inside the packs folder that first repair what an interrupted swap
// left, move the live tree aside, move the new one in, check it, and delete the backup or roll back.
// A rename that keeps meeting a held file holds the swap back instead of failing it. The caller holds
// the pack's PackGuard throughout.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "packs/install_outcome.hpp"

namespace lwcore {

// `.recover-<id>.json`: the last working tree when a swap failed in a way only a later one repairs.
struct RecoveryRecord {
    std::string id;
    std::optional<std::string> previous;
    std::optional<std::string> unusable;
    std::string detail;
    std::string recorded_at;
};

fdn::Result<RecoveryRecord> read_recovery_record(std::string_view bytes);
std::filesystem::path recovery_record_path(const std::filesystem::path& packs_dir, std::string_view id);
// Replaced atomically (a torn record would make every later swap refuse to restore); failures are
// dropped: the backup scan still finds a single stamped backup.
void write_recovery_record(const std::filesystem::path& packs_dir, const RecoveryRecord& record);

// ".previous-<id>" or ".previous-<id>-...".
bool is_previous_tree_name(std::string_view name, std::string_view id);
// The pack's backups in `folder` (directories, links followed), in path order.
std::vector<std::filesystem::path> previous_pack_trees(const std::filesystem::path& folder, std::string_view id);
// The backup holding the last working tree: the one the record names, else the only stamped one.
// Two or more stamped backups and no record is a refusal.
fdn::Result<std::optional<std::filesystem::path>> choose_previous_tree(const std::filesystem::path& packs_dir,
                                                                      std::string_view id);

// Deletes a backup of the pack: it is first renamed out of the backups' names, so that a deletion
// stopped half-way leaves no partial tree for a later repair to count or restore, only a
// `.superseded-<id>-<pid>-...` folder that the next install of the pack removes once that process is
// gone. The failure is the rename's or the deletion's.
fdn::Result<void> remove_previous_tree(const std::filesystem::path& packs_dir, std::string_view id,
                                       const std::filesystem::path& tree);

struct SwapResult {
    enum class Kind { swapped, held_back, failed };
    Kind kind = Kind::swapped;
    // The reason (held back) or the failure text.
    std::string text;
};

// `new_tree` and `target` share the packs folder as parent.
SwapResult swap_pack_tree(const std::filesystem::path& packs_dir, std::string_view id,
                          const std::filesystem::path& new_tree, const std::filesystem::path& target);

// The repair that opens every swap: an unusable live tree moved to `.failed-`, the last working
// backup moved back into place, the record deleted. Swapped: the tree is as good as it gets now.
SwapResult repair_pack_tree(const std::filesystem::path& packs_dir, std::string_view id,
                            const std::filesystem::path& target);

// The version of a held-back tree still worth applying; a stale one is dropped (logged).
std::optional<std::string> pending_upgrade_version(const std::filesystem::path& data_dir, std::string_view id);
// None when there is nothing to apply.
fdn::Result<std::optional<InstallOutcome>> apply_pending_tree(const std::filesystem::path& data_dir, std::string_view id);

// Stops this shell's service of a pack before its tree is replaced.
using PackRelease = std::function<fdn::Result<ReleaseResult>(std::string_view pack_id)>;

// What applying a verified pending tree came to: no outcome when no pending tree was worth applying,
// and what the release did to the pack's service.
struct PendingApplication {
    std::optional<InstallOutcome> outcome;
    ReleaseResult release;
};

// Makes the pack's verified pending tree live: its links are checked and materialised while the
// service still runs, then the service is released and the tree swapped in. Nothing is released
// when no pending tree is worth applying. The caller holds the pack guard. Every road that applies a
// kept upgrade on request (the install, Apply update, the updater) goes through here.
fdn::Result<PendingApplication> apply_verified_pending_tree(const std::filesystem::path& data_dir, std::string_view id,
                                                            const PackRelease& release);

}  // namespace lwcore
