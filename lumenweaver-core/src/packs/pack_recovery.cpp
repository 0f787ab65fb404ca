/*
 * Applies upgrades that were kept back while files were held, and puts a working tree back after a
 * swap that stopped part-way. The retry pass gathers pack ids from the `.pending-` folders and
 * hands them on to the per-pack recovery, which takes the pack guard, runs apply_pending_tree and
 * logs the result. The repair is a separate road: it takes no guard itself and returns its failure
 * to the caller.
 */
#include "packs/pack_recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/process.hpp"
#include "foundation/utf8.hpp"
#include "packs/pack_folders.hpp"
#include "packs/pack_swap.hpp"
#include "shell_log/shell_log.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {

namespace fs = std::filesystem;

void recover_pack_trees(PackClaims& claims, const fs::path& data_dir, std::string_view id, std::string_view reason) {
    // The lambda bounds the guard's life: it covers the whole apply and is dropped before the
    // outcome is logged. A guard that could not be had ends in the same log line as a failed swap.
    fdn::Result<std::optional<InstallOutcome>> applied = [&]() -> fdn::Result<std::optional<InstallOutcome>> {
        auto guard = TRY(acquire_pack_guard(claims, data_dir, id));
        return apply_pending_tree(data_dir, id);
    }();
    if (!applied) {
        append_core_log(fill("pack {} pending upgrade could not be completed ({}): {}", id, reason, applied.error().message()));
        return;
    }
    if (*applied) log_install_outcome(id, **applied, reason);
}

void retry_pending_upgrades(PackClaims& claims, const Installation& installation, std::string_view reason,
                            const std::function<bool(std::string_view)>& is_supervised) {
    // Collected first and applied afterwards, because applying renames and deletes folders in the
    // directory being listed.
    std::vector<std::pair<std::string, std::string>> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(installation.data_dir / "packs", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = fdn::utf8_lossy(it->path().filename().string());
        if (!name.starts_with(".pending-")) continue;
        // Nine is the length of `.pending-`, so `.pending-web` gives `web`.
        const std::string id = name.substr(9);
        if (auto marker = read_pending_marker(installation.data_dir, id)) candidates.emplace_back(id, marker->version);
    }
    std::sort(candidates.begin(), candidates.end());
    for (const auto& [id, version] : candidates) {
        if (is_supervised && is_supervised(id)) continue;
        recover_pack_trees(claims, installation.data_dir, id, reason);
    }
}

fdn::Result<void> repair_interrupted_swap(const fs::path& data_dir, std::string_view id) {
    if (!check_single_name("pack id", id)) return {};
    const fs::path packs = data_dir / "packs";
    const fs::path target = packs / id;
    struct stat st{};
    const bool present = ::stat(target.c_str(), &st) == 0;
    if (present) {
        // A kept tree carries its marker into place, and the swap takes it out afterwards: a swap
        // stopped in between leaves it in the live pack, where it marks nothing.
        std::error_code ec;
        fs::remove(target / ".pending-upgrade.json", ec);
    }
    if (present && !pack_install_problem(target)) return {};
    bool record = ::lstat(recovery_record_path(packs, id).c_str(), &st) == 0;
    std::size_t stamped = 0;
    for (const auto& tree : previous_pack_trees(packs, id))
        if (read_pack_stamp(tree)) ++stamped;
    // Without a record, zero stamped backups leave nothing to restore, and two or more would make
    // choose_previous_tree refuse. Both cases end here as success with the tree untouched.
    if (!record && stamped != 1) return {};
    std::error_code ec;
    for (fs::directory_iterator it(packs, ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = working_name_pid(it->path().filename().string(), fill(".incoming-{}-", id));
        if (pid && fdn::process_alive(static_cast<int>(*pid))) return {};  // an install elsewhere is still at work
    }
    auto repaired = repair_pack_tree(packs, id, target);
    // A held-back repair is a failure here too: the unusable tree is still in place.
    if (repaired.kind != SwapResult::Kind::swapped) return fdn::fail(repaired.text);
    return {};
}

}  // namespace lwcore
