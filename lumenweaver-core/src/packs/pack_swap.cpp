/*
 * Replaces a pack's tree by renames, so that a stop at any step leaves folders whose names tell
 * the next run what to do. A swap first repairs, then checks the new tree, moves the live one to
 * `.previous-`, moves the new one in and checks it again. When that fails it rolls back, and a
 * recovery record is written where the rollback cannot be done. Pending upgrades are filtered by
 * version and then go through the same swap. The folder names, the version stamps and the record
 * are the state shared between runs.
 */
#include "packs/pack_swap.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/json_record.hpp"
#include "foundation/utf8.hpp"
#include "packs/link_plan.hpp"
#include "packs/pack_folders.hpp"
#include "packs/slot_entries.hpp"
#include "packs/slot_merge.hpp"
#include "shell_log/shell_log.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;

// Serves both reading and writing, so renaming a JSON member here also stops records already on
// disk from being understood.
constexpr auto kRecoveryRecord = json::record<RecoveryRecord>(
    "RecoveryRecord", json::Lenient, json::member<&RecoveryRecord::id>("id"),
    json::member<&RecoveryRecord::previous>("previous"), json::member<&RecoveryRecord::unusable>("unusable"),
    json::member<&RecoveryRecord::detail>("detail"), json::member<&RecoveryRecord::recorded_at>("recordedAt"))
                                          .objects_only();

// A failed deletion is dropped. For a stale pending tree that still has its marker, the next
// version check finds it stale again and retries.
void remove_tree_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

std::string now_text() { return utc_rfc3339(now_utc(), SecondsFormat::Secs); }

SwapResult held(std::string reason) { return {SwapResult::Kind::held_back, std::move(reason)}; }
SwapResult failed(std::string text) { return {SwapResult::Kind::failed, std::move(text)}; }

// Component by component, ignoring a trailing separator.
bool same_folder(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// Steps 2 to 5 of a swap. Fills `backup` with the chosen backup; a result when the swap ends here.
std::optional<SwapResult> repair(const fs::path& packs, std::string_view id, const fs::path& target,
                                 std::optional<fs::path>& backup) {
    // The backup is chosen before anything moves, so an ambiguous set of backups ends the swap
    // with the live tree untouched.
    auto chosen = choose_previous_tree(packs, id);
    if (!chosen) return failed(chosen.error().message());
    backup = *chosen;
    const std::string intact = backup ? fill("; the previous pack is intact at {}", backup->string()) : std::string();
    if (fdn::exists_followed(target)) {
        if (auto problem = pack_install_problem(target)) {
            const fs::path aside = packs / fill(".failed-{}-{}", id, process_time_suffix());
            // A held file gives a result that can be retried, another error a failure. Either way
            // the record stays on disk, because its removal is the last step of the repair.
            if (auto moved = move_with_retry(target, aside); !moved) {
                const std::string e = moved.error().described();
                if (is_held_error(moved.error()))
                    return held(fill("cannot move unusable tree aside ({}): {}{}", *problem, e, intact));
                return failed(fill("pack {} at {} is not usable ({}) and cannot be moved aside: {}{}", id,
                                   target.string(), *problem, e, intact));
            }
            fdn::crash_point("packs.swap.unusable-aside");
            append_core_log(fill("pack {}: unusable tree ({}) moved aside to {}", id, *problem, aside.string()));
        }
    }
    // Asked again because the step above may just have emptied the place; it also covers a tree
    // that was missing from the start. With no backup either, the repair still succeeds, which is
    // what lets a first install go on.
    if (!fdn::exists_followed(target) && backup) {
        if (auto moved = move_with_retry(*backup, target); !moved)
            return failed(fill("cannot restore previous pack {} from {}: {}", target.string(), backup->string(),
                               moved.error().described()));
        fdn::crash_point("packs.swap.restored");
        append_core_log(fill("pack {}: previous pack restored from {}", id, backup->string()));
    }
    std::error_code ec;
    // Reached once the live tree was found usable, was restored, or had no backup to restore from.
    // Deleting the record earlier would lose the name of the good backup if a move failed.
    fs::remove(recovery_record_path(packs, id), ec);
    return std::nullopt;
}

}  // namespace

fdn::Result<RecoveryRecord> read_recovery_record(std::string_view bytes) {
    auto record = json::read_record(bytes, kRecoveryRecord);
    if (!record) return fdn::fail(record.error().text());
    return std::move(*record);
}

fs::path recovery_record_path(const fs::path& packs_dir, std::string_view id) {
    return packs_dir / fill(".recover-{}.json", id);
}

void write_recovery_record(const fs::path& packs_dir, const RecoveryRecord& record) {
    (void)fdn::replace_file(recovery_record_path(packs_dir, record.id).string(),
                            json::record_to_indented(kRecoveryRecord, record));
}

// The base name must end there or go on with a dash: for id `web`, `.previous-web` and
// `.previous-web-12-34` match, `.previous-webkit` does not.
bool is_previous_tree_name(std::string_view name, std::string_view id) {
    const std::string base = ".previous-" + std::string(id);
    return name == base || (name.size() >= base.size() + 1 && name.starts_with(base + "-"));
}

// A folder that cannot be listed gives an empty list, not an error. Sorting makes the result
// independent of the directory's own order.
std::vector<fs::path> previous_pack_trees(const fs::path& folder, std::string_view id) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!fdn::is_valid_utf8(name) || !is_previous_tree_name(name, id)) continue;
        if (fdn::is_folder_followed(it->path())) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

fdn::Result<std::optional<fs::path>> choose_previous_tree(const fs::path& packs_dir, std::string_view id) {
    // A record that is absent, too large, unreadable or written for another id is no error: the
    // choice then falls to the scan of stamped backups below.
    auto bytes = fdn::read_regular_file(recovery_record_path(packs_dir, id).string(), 1024 * 1024);
    if (bytes) {
        auto record = read_recovery_record(*bytes);
        if (record && record->id == id && record->previous) {
            const fs::path named(*record->previous);
            const std::string name = named.filename().string();
            if (!name.empty() && fdn::is_valid_utf8(name)) {
                // The record holds a full path, so it is believed only for a backup name of this
                // pack directly inside the packs folder. Otherwise a stray record could move an
                // unrelated folder into the live place.
                if (named.has_parent_path() && same_folder(named.parent_path(), packs_dir) &&
                    is_previous_tree_name(name, id)) {
                    // A named tree that is gone or has lost its stamp is passed over without a log
                    // line, and the scan decides.
                    if (fdn::is_folder_followed(named) && read_pack_stamp(named)) return std::optional<fs::path>(named);
                } else {
                    append_core_log(fill("pack {}: recovery record names {} which is not a backup of this pack in {}; ignored",
                                         id, named.string(), packs_dir.string()));
                }
            }
        }
    }
    std::vector<std::pair<fs::path, std::string>> candidates;
    // Unstamped folders are not counted, so one stamped tree beside two unstamped ones is still a
    // clear choice.
    for (auto& tree : previous_pack_trees(packs_dir, id))
        if (auto stamp = read_pack_stamp(tree)) candidates.emplace_back(tree, *stamp);
    if (candidates.empty()) return std::optional<fs::path>();
    if (candidates.size() == 1) return std::optional<fs::path>(candidates.front().first);
    std::string list;
    for (const auto& [tree, stamp] : candidates) {
        if (!list.empty()) list += ", ";
        list += tree.filename().string() + "=" + stamp;
    }
    // The stamps are listed with the names, as in `.previous-web-1=1.2.0, .previous-web-2=1.3.0`,
    // so that a person can decide which tree to keep.
    return fdn::fail(fill("pack {}: {} previous trees exist ({}) and no recovery record names the last good one; "
                          "refusing to restore by guess. Remove or rename the trees that are not the last working pack",
                          id, candidates.size(), list));
}

fdn::Result<void> remove_previous_tree(const fs::path& packs_dir, std::string_view id, const fs::path& tree) {
    const fs::path doomed = packs_dir / fill(".superseded-{}-{}", id, process_time_suffix());
    // The rename takes effect in one step, whereas the deletion below can stop between files. If
    // it fails, the backup keeps its name and stays available to a repair.
    if (::rename(tree.c_str(), doomed.c_str()) != 0) return fdn::fail(fdn::OsError::from_errno(errno).described());
    fdn::crash_point("packs.swap.backup-renamed");
    std::error_code ec;
    fs::remove_all(doomed, ec);
    if (ec) return fdn::fail(ec.message());
    return {};
}

// The chosen backup is of no use to the caller and is discarded. The default result has the kind
// `swapped`, which here also covers a tree that needed no change.
SwapResult repair_pack_tree(const fs::path& packs_dir, std::string_view id, const fs::path& target) {
    std::optional<fs::path> backup;
    if (auto ended = repair(packs_dir, id, target, backup)) return *ended;
    return {};
}

SwapResult swap_pack_tree(const fs::path& packs, std::string_view id, const fs::path& new_tree, const fs::path& target) {
    if (new_tree.has_parent_path() != target.has_parent_path() ||
        (new_tree.has_parent_path() && !same_folder(new_tree.parent_path(), target.parent_path())))
        return failed(fill("pack tree {} must sit beside {} so its relative links resolve identically before and after the swap",
                           new_tree.string(), target.string()));
    std::optional<fs::path> backup;
    // The repair must come before the live tree is moved aside. Otherwise an unusable tree would
    // get a `.previous-` name and, if stamped, could later be counted as a working backup.
    if (auto ended = repair(packs, id, target, backup)) return *ended;

    // These checks and the link work run while the live tree is still in place, so a failure here
    // needs no rollback. The stamp is also what would let this tree be chosen as a backup in a
    // later swap.
    if (!read_pack_stamp(new_tree)) return failed(fill("cannot install pack: {} has no .pack-version stamp", new_tree.string()));
    if (auto r = check_link_targets(new_tree, target); !r) return failed(fdn::Error::context("cannot install pack", r.error()).text);
    if (auto r = materialise_link_plan(new_tree); !r) return failed(fdn::Error::context("cannot install pack", r.error()).text);
    if (auto r = check_links_materialised(new_tree); !r) return failed(fdn::Error::context("cannot install pack", r.error()).text);

    const fs::path aside = packs / fill(".previous-{}-{}", id, process_time_suffix());
    // False on a first install: then there is no backup, and a rollback has nothing to move.
    const bool moved = fdn::exists_followed(target);
    if (moved) {
        if (auto m = move_with_retry(target, aside); !m) {
            const std::string text = "cannot move previous pack aside: " + m.error().described();
            return is_held_error(m.error()) ? held(text) : failed(text);
        }
        // From here until the new tree is in, the pack has no live tree. The repair has already
        // deleted the record, so after a stop at this point the stamped backup itself is what the
        // next repair goes by.
        fdn::crash_point("packs.swap.old-aside");
    }
    const fs::path record = recovery_record_path(packs, id);
    // Expects `target` to be empty again, as both callers see to. Returns `m` unchanged when the
    // old tree is back or never existed. Otherwise it records `aside` as the last good tree, so
    // that the next repair need not guess, and adds the rollback failure to the text.
    auto roll_back = [&](const std::string& m) -> std::string {
        if (!moved) return m;
        auto back = move_with_retry(aside, target);
        if (back) return m;
        const std::string e = back.error().described();
        write_recovery_record(packs, {std::string(id), aside.string(), std::nullopt,
                                      fill("{}; rollback also failed ({})", m, e), now_text()});
        return fill("{}; rollback also failed ({}). The previous pack is intact at {} and is restored to {} on the next "
                    "attempt (see {})",
                    m, e, aside.string(), target.string(), record.string());
    };

    if (auto in = move_with_retry(new_tree, target); !in) {
        const std::string e = in.error().described();
        const std::string r = roll_back("cannot install pack: " + e);
        // The wording from `roll_back` is tested here, so the phrase must stay the same in both
        // places. Held back is reported only when the old tree is live again or there was none;
        // with a failed rollback the result is a failure even if the cause was a held file.
        if (is_held_error(in.error()) && r.find("rollback also failed") == std::string::npos)
            return held("cannot move new pack into place: " + e);
        return failed(r);
    }
    fdn::crash_point("packs.swap.new-in-place");
    auto problem = pack_install_problem(target);
    if (!problem) {
        // The new tree has passed its check by now, so a backup that cannot be deleted does not
        // turn the swap into a failure.
        if (moved) (void)remove_previous_tree(packs, id, aside);
        return {};
    }
    const std::string m = fill("cannot install pack: {} after the swap", *problem);
    // Moving the bad tree back to its old path frees `target` for the rollback and leaves the tree
    // where the caller put it.
    auto out = move_with_retry(target, new_tree);
    if (out) return failed(roll_back(m));
    const std::string e = out.error().described();
    (void)fdn::replace_file((target / ".pack-incomplete").string(), m);
    // The bad tree still occupies `target`, so the old one cannot return now. The record names
    // both, and the next repair moves the unusable tree aside and restores `previous`. On a first
    // install `previous` stays empty.
    write_recovery_record(packs, {std::string(id), moved ? std::optional<std::string>(aside.string()) : std::nullopt,
                                  target.string(), fill("{}; the new tree could not be moved back out ({})", m, e), now_text()});
    const std::string intact =
        moved ? fill("; the previous pack is intact at {} and is restored on the next attempt", aside.string()) : std::string();
    return failed(fill("{}; the new tree could not be moved back out of {} ({}) and is marked incomplete, not installed{}", m,
                       target.string(), e, intact));
}

// Not a pure query: it deletes a tree it finds stale. With 1.3.0 installed, a pending 1.4.0 is
// returned; with 1.4.0 installed, the same tree is dropped, since equal is not newer. A version
// that cannot be parsed on either side also counts as stale. With nothing installed, the pending
// version is returned without a comparison.
std::optional<std::string> pending_upgrade_version(const fs::path& data_dir, std::string_view id) {
    auto marker = read_pending_marker(data_dir, id);
    if (!marker) return std::nullopt;
    auto installed = installed_pack_version(data_dir, id);
    if (!installed) return marker->version;
    auto pending = parse_release_version(marker->version);
    auto current = parse_release_version(*installed);
    if (pending && current && *pending > *current) return marker->version;
    append_core_log(fill("pack {}: dropping stale pending tree {} (installed {} is not older)", id, marker->version, *installed));
    remove_tree_quietly(pending_pack_dir(data_dir, id));
    return std::nullopt;
}

fdn::Result<std::optional<InstallOutcome>> apply_pending_tree(const fs::path& data_dir, std::string_view id) {
    const fs::path pending = pending_pack_dir(data_dir, id);
    auto version = pending_upgrade_version(data_dir, id);
    if (!version) return std::optional<InstallOutcome>();
    const fs::path target = data_dir / "packs" / id;
    auto swapped = swap_pack_tree(data_dir / "packs", id, pending, target);
    switch (swapped.kind) {
        case SwapResult::Kind::failed: return fdn::fail(swapped.text);
        // A held swap is a success with `pending` set, and its path is the kept tree rather than
        // the live one, so callers must look at the flag before they report an install.
        case SwapResult::Kind::held_back: return std::optional<InstallOutcome>(InstallOutcome{pending, *version, swapped.text, true});
        case SwapResult::Kind::swapped: break;
    }
    fdn::crash_point("packs.pending.swapped");
    std::error_code ec;
    // Removed after the swap and not before, because the marker is what makes a kept tree found
    // again when the swap is held back.
    fs::remove(target / ".pending-upgrade.json", ec);
    return std::optional<InstallOutcome>(InstallOutcome{target, *version, std::nullopt, false});
}

fdn::Result<PendingApplication> apply_verified_pending_tree(const fs::path& data_dir, std::string_view id,
                                                            const PackRelease& release) {
    PendingApplication applied;
    // Asked here so that a service is not stopped for nothing; apply_pending_tree asks again for
    // the version it reports.
    if (!pending_upgrade_version(data_dir, id)) return applied;
    const fs::path pending = pending_pack_dir(data_dir, id);
    // The swap repeats these three steps. Running them here first lets a bad link plan fail before
    // `release` stops the service.
    TRY(check_link_targets(pending, data_dir / "packs" / id));
    TRY(materialise_link_plan(pending));
    TRY(check_links_materialised(pending));
    applied.release = TRY(release(id));
    applied.outcome = TRY(apply_pending_tree(data_dir, id));
    return applied;
}

// `mode` is free text for the log, such as the reason that recover_pack_trees passes on. The
// fallback wording covers a pending outcome that carries no reason.
void log_install_outcome(std::string_view id, const InstallOutcome& outcome, std::string_view mode) {
    if (outcome.pending) {
        append_core_log(fill("pack {} upgrade to {} is pending ({}): {}; the verified pack is kept at {} and is retried when "
                             "Lumenweaver stops {}, when Lumenweaver quits, at the next Lumenweaver start, or from Home (Apply "
                             "update). A process Lumenweaver did not start is not watched: its exit alone does not trigger a retry",
                             id, outcome.version, mode, outcome.reason.value_or("files are held by another process"),
                             outcome.path.string(), id));
        return;
    }
    append_core_log(fill("pack {} {} installed at {} ({})", id, outcome.version, outcome.path.string(), mode));
}

}  // namespace lwcore
