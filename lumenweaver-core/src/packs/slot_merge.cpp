/*
 * Installs slot archives into the store by unpacking them in a staging folder and renaming the
 * results into place. A plain slot moves as one folder and then gets its links; a merged slot is
 * scanned into entries, and Merge adds, keeps, repairs or reports each of them. Conflicts are
 * collected and not treated as errors at once, so one run looks at all entries before it fails.
 * The provenance record comes last, after the slot has been checked against the scan. Renames do
 * not cross file systems, so the staging folder has to share one with the data folder.
 */
#include "packs/slot_merge.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/time.hpp"
#include "packs/link_plan.hpp"
#include "packs/pack_folders.hpp"
#include "packs/slot_entries.hpp"
#include "packs/store_slots.hpp"
#include "transfer/fill_text.hpp"
#include "transfer/unpack.hpp"

namespace lwcore {
namespace {

namespace fs = std::filesystem;

// The rename test seam (set_rename_fault_for_tests); empty outside tests.
std::mutex g_fault_mutex;
RenameFault g_fault;

// Returns 0 or an errno value. The hook runs with the mutex held, so it must not call
// set_rename_fault_for_tests itself, which would lock the same mutex again.
int rename_once(const fs::path& source, const fs::path& target) {
    {
        std::lock_guard lock(g_fault_mutex);
        if (g_fault)
            if (const int err = g_fault(source, target); err != 0) return err;
    }
    return ::rename(source.c_str(), target.c_str()) == 0 ? 0 : errno;
}

fdn::Result<void> create_parent(const fs::path& folder) {
    if (auto made = fdn::create_folders(folder.string()); !made)
        return fdn::fail(fill("cannot create {}: {}", folder.string(), made.error().described()));
    return {};
}

// Running state of one merge: where entries come from, where they go, and what happened so far.
// `slot` and `asset` only refer to the caller's data, which must outlive this object. The methods
// return an error only when work cannot go on; a mismatch goes into `conflicts` and counts as a
// normal return.
struct Merge {
    std::string_view slot;
    const SlotAsset& asset;
    fs::path source_root;
    fs::path slot_dir;
    std::uint64_t added = 0;
    std::uint64_t kept = 0;
    std::vector<std::string> conflicts;

    // Compares an archive folder with the one in the store and moves in only the files the store
    // lacks. Extra and differing files are looked for before anything moves, so an entry found in
    // conflict is left as it was. Only the first conflict of an entry is recorded.
    fdn::Result<void> compare_folders(const SlotEntry& entry, const fs::path& source, const fs::path& target) {
        EntryFiles source_files, target_files;
        TRY(list_entry_files(source, "", source_files));
        TRY(list_entry_files(target, "", target_files));
        std::set<std::string> source_names, target_names;
        for (const auto& f : source_files) source_names.insert(f.first);
        for (const auto& f : target_files) target_names.insert(f.first);
        for (const std::string& name : target_names)  // in byte order: the smallest extra path first
            if (!source_names.contains(name)) {
                conflicts.push_back(
                    fill("{}: existing entry has {} which the verified archive does not carry", entry.path, name));
                return {};
            }
        // With no files in the archive folder, the store folder has none either, since any would
        // have been reported above as extra.
        if (source_files.empty()) {
            ++kept;
            return {};
        }
        for (const auto& [name, size] : source_files) {
            if (!target_names.contains(name)) continue;
            const bool same = TRY(same_file_content(TRY(join_relative_path(source, name)), TRY(join_relative_path(target, name))));
            if (!same) {
                conflicts.push_back(fill("{}/{}: existing file differs from the verified archive", entry.path, name));
                return {};
            }
        }
        std::uint64_t restored = 0;
        for (const auto& [name, size] : source_files) {
            if (target_names.contains(name)) continue;
            const fs::path to = TRY(join_relative_path(target, name));
            // The missing file may lie in a subfolder that is missing as well.
            TRY(create_parent(to.parent_path()));
            if (auto moved = rename_with_retry(TRY(join_relative_path(source, name)), to); !moved)
                return fdn::fail(fill("cannot repair store file {}: {}", to.string(), moved.error().message()));
            fdn::crash_point("packs.slot.entry-added");
            ++restored;
        }
        // A repaired entry counts as neither added nor kept: if the store has two of three files,
        // the third is moved in and both counters stay as they are.
        if (restored == 0) ++kept;
        return {};
    }

    // An absent entry is moved in whole with one rename, so a folder does not appear half filled.
    // An existing one must match in kind before its content is compared.
    fdn::Result<void> merge_entry(const SlotEntry& entry) {
        const fs::path source = TRY(join_relative_path(source_root, entry.path));
        const fs::path target = TRY(join_relative_path(slot_dir, entry.path));
        struct stat st{};
        // lstat sees the link itself, so even a dangling link counts as existing and becomes a
        // conflict instead of being replaced.
        if (::lstat(target.c_str(), &st) != 0) {
            TRY(create_parent(target.parent_path()));
            if (auto moved = rename_with_retry(source, target); !moved)
                return fdn::fail(fill("cannot add store entry {}: {}", target.string(), moved.error().message()));
            fdn::crash_point("packs.slot.entry-added");
            ++added;
            return {};
        }
        auto conflict_kind = [&](std::string_view existing) {
            conflicts.push_back(fill("{}: existing entry is a {} but the verified archive carries a {}", entry.path,
                                     existing, entry.kind));
            // Returns success so that the caller goes on to the next entry; the recorded conflict
            // fails the merge at the end.
            return fdn::Result<void>{};
        };
        if (S_ISLNK(st.st_mode)) return conflict_kind("link");
        const bool is_dir = S_ISDIR(st.st_mode);
        if (entry.kind.size() == 3) {
            if (entry.kind == "dir" && !is_dir) return conflict_kind("file");
            if (entry.kind != "dir" && is_dir) return conflict_kind("directory");
            return compare_folders(entry, source, target);
        }
        if (is_dir) return conflict_kind("directory");
        if (entry.kind == "file") {
            const bool same = TRY(same_file_content(source, target));
            if (same) ++kept;
            else
                conflicts.push_back(fill("{}: existing file ({} bytes) differs from the verified archive ({} bytes)",
                                         entry.path, static_cast<std::uint64_t>(st.st_size), entry.bytes));
            return {};
        }
        return compare_folders(entry, source, target);
    }
};

}  // namespace

void set_rename_fault_for_tests(RenameFault fault) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = std::move(fault);
}

// Makes up to five attempts with 750 ms of waiting in all. An error that is_held_error does not
// recognise is returned at once, because waiting would not help.
fdn::OsResult<> move_with_retry(const fs::path& source, const fs::path& target) {
    using namespace std::chrono_literals;
    constexpr std::chrono::milliseconds kWaits[] = {50ms, 100ms, 200ms, 400ms};
    for (std::size_t attempt = 0;; ++attempt) {
        const int err = rename_once(source, target);
        if (err == 0) return {};
        const auto error = fdn::OsError::from_errno(err);
        // After the fourth wait `attempt` is 4, the number of waits, so the fifth failure is
        // returned and kWaits is not read past its end.
        if (attempt == std::size(kWaits) || !is_held_error(error)) return std::unexpected(error);
        std::this_thread::sleep_for(kWaits[attempt]);
    }
}

// Turns the error into text; a caller that needs the system's error itself uses move_with_retry.
fdn::Result<void> rename_with_retry(const fs::path& source, const fs::path& target) {
    if (auto moved = move_with_retry(source, target); !moved) return fdn::fail(moved.error().described());
    return {};
}

// A plain slot that already exists is kept without opening the archive, and its counts are zero in
// every case. For a merged slot, a failure leaves the entries added so far in place but writes no
// record; the next run compares them with the archive like any others.
fdn::Result<SlotMergeOutcome> merge_asset_into_slot(std::string_view slot, const SlotAsset& asset,
                                                    const fs::path& archive, const fs::path& staging_dir,
                                                    const fs::path& data_dir) {
    // The name becomes a path component below the store, so it is checked before any path is built
    // from it.
    TRY(check_single_name("slot name", slot));
    const fs::path slot_dir = data_dir / "store" / slot;
    if (!is_merged_slot(slot)) {
        struct stat st{};
        if (::stat(slot_dir.c_str(), &st) == 0) {
            // A folder left without its links by an interrupted install gets them now.
            if (S_ISDIR(st.st_mode) && !check_links_materialised(slot_dir)) TRY(materialise_link_plan(slot_dir));
            return SlotMergeOutcome{slot_dir, 0, 0};
        }
        const fs::path unpacked = TRY(unpack_archive(archive, staging_dir / "unpacked", slot));
        TRY(create_parent(slot_dir.parent_path()));
        std::error_code ec;
        // stat also fails on a dangling link, and a folder cannot be renamed over one, so whatever
        // still holds the name is cleared first.
        fs::remove_all(slot_dir, ec);
        if (::rename(unpacked.c_str(), slot_dir.c_str()) != 0)
            return fdn::fail(fill("cannot move into place: {}", fdn::os_error_text(errno)));
        fdn::crash_point("packs.slot.moved-in");
        // If the run stops between the move and this step, the folder stands without its links,
        // and the branch for existing slots completes them next time.
        TRY(materialise_link_plan(slot_dir));
        return SlotMergeOutcome{slot_dir, 0, 0};
    }

    Merge merge{slot, asset, TRY(unpack_archive(archive, staging_dir / "unpacked", slot)), slot_dir};
    std::vector<SlotEntry> entries;
    // The scan has to finish before the first merge_entry, which moves files out of the unpacked
    // tree; later there would be nothing left to hash.
    TRY(scan_slot_entries(merge.source_root, "", slot_fanout_depth(slot), entries));
    TRY(create_parent(slot_dir));
    for (const SlotEntry& entry : entries) TRY(merge.merge_entry(entry));
    if (!merge.conflicts.empty()) {
        // The message quotes the first conflict and counts the rest: three conflicts give " (and 2
        // more)".
        const std::string more =
            merge.conflicts.size() == 1 ? std::string() : fill(" (and {} more)", merge.conflicts.size() - 1);
        return fdn::fail(fill("store slot {} conflicts with the verified archive {} and is not certified: {}{}. Nothing "
                              "was overwritten; {} entries were added, {} kept",
                              slot, asset.asset, merge.conflicts.front(), more, merge.added, merge.kept));
    }
    SlotMergeRecord record{asset.asset, asset.sha256, asset.bytes, merge.added, merge.kept,
                           fdn::utc_rfc3339(fdn::now()), entries};
    // Looks at the slot on disk again instead of relying on the counters, so an entry that
    // vanished or changed size during the merge prevents the record.
    const auto missing = unmaterialised_entries(slot_dir, entries);
    if (!missing.empty())
        return fdn::fail(fill("store slot {}: {} entries are not materialised after the merge (first: {}); not certified",
                              slot, missing.size(), missing.front()));
    // Written only once all entries are in place, so a record stands for a completed merge.
    TRY(write_slot_provenance(data_dir, slot, record));
    return SlotMergeOutcome{slot_dir, merge.added, merge.kept};
}

}  // namespace lwcore
