/*
 * Tracks which slots of the shared store are in place and records what was merged into them. Slots
 * named with a leading underscore are merged slots: their state is one JSON provenance file each
 * under store/.slot-provenance, read, extended and replaced whole. Other slots are judged by their
 * folder alone. Each slot also has a lock file there, and an installer has to hold that lock
 * across its merge and the provenance write, because the write is a read, change and replace.
 * slots_to_fetch ties this together by asking slot_is_satisfied about each slot a pack lists.
 */
#include "packs/store_slots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/json_record.hpp"
#include "foundation/time.hpp"
#include "packs/link_plan.hpp"
#include "packs/pack_folders.hpp"
#include "shell_log/shell_log.hpp"
#include "transfer/fill_text.hpp"

namespace lwcore {

// The friend that SlotLock names, so only code going through it can fill the private fields. It
// must stay outside the unnamed namespace below, or it would be a different type from the
// befriended one.
struct SlotLockAccess {
    static SlotLock make(std::filesystem::path path, fdn::FileLock lock) {
        SlotLock out;
        out.path_ = std::move(path);
        out.lock_ = std::move(lock);
        return out;
    }
};

namespace {

namespace fs = std::filesystem;
namespace json = fdn::json;

constexpr auto kSlotEntry = json::record<SlotEntry>(
    "SlotEntry", json::Lenient, json::member<&SlotEntry::path>("path"), json::member<&SlotEntry::kind>("kind"),
    json::member<&SlotEntry::files>("files"), json::member<&SlotEntry::bytes>("bytes"),
    json::member<&SlotEntry::sha256>("sha256"));
// Reading and serializing share these descriptions, so both sides keep the same keys. The keys are
// the on-disk format: entries_added is stored as "entriesAdded", and renaming a key here changes
// what existing files mean.
constexpr auto kSlotMergeRecord = json::record<SlotMergeRecord>(
    "SlotMergeRecord", json::Lenient, json::member<&SlotMergeRecord::asset>("asset"),
    json::member<&SlotMergeRecord::sha256>("sha256"), json::member<&SlotMergeRecord::bytes>("bytes"),
    json::member<&SlotMergeRecord::entries_added>("entriesAdded"),
    json::member<&SlotMergeRecord::entries_kept>("entriesKept"),
    json::member<&SlotMergeRecord::merged_at>("mergedAt"),
    json::member<&SlotMergeRecord::entries>("entries", kSlotEntry).defaulted());
constexpr auto kSlotProvenance = json::record<SlotProvenance>(
    "SlotProvenance", json::Lenient, json::member<&SlotProvenance::schema>("schema"),
    json::member<&SlotProvenance::slot>("slot"), json::member<&SlotProvenance::merged>("merged", kSlotMergeRecord));

// The read limit for a provenance file, 268435456 bytes. A file that cannot be read within it
// counts as having no provenance.
constexpr std::size_t kProvenanceLimit = 256 * 1024 * 1024;

fs::path provenance_dir(const fs::path& data_dir) { return data_dir / "store" / ".slot-provenance"; }

}  // namespace

// Looks at the first character only, so "_shared" is merged and an empty name is not.
bool is_merged_slot(std::string_view slot) { return !slot.empty() && slot.front() == '_'; }
// Matches the whole name: "_shared" gives 2, while another merged slot such as "_extra" gives 1
// like a plain one.
int slot_fanout_depth(std::string_view slot) { return slot == "_shared" ? 2 : 1; }

// Waits up to timing.give_up for the slot's lock. The name is checked first because it becomes
// part of a file name, and the folder is made first because the lock file lives in it. The lock
// lasts as long as the returned SlotLock, so the caller must keep that object for the whole
// install.
fdn::Result<SlotLock> lock_store_slot(const fs::path& data_dir, std::string_view slot, const SlotLockTiming& timing) {
    TRY(check_single_name("slot name", slot));
    const fs::path folder = provenance_dir(data_dir);
    const fs::path path = folder / fill("{}.lock", slot);
    if (auto made = fdn::create_folders(folder.string()); !made)
        return fdn::fail(fill("cannot create {}: {}", folder.string(), made.error().described()));
    auto lock = fdn::lock_exclusive_within(path.string(), timing.give_up);
    if (!lock && fdn::lock_is_held(lock.error()))
        return fdn::fail(fill("slot {} is being installed by another Lumenweaver install (lock {}); waited {}s and "
                              "gave up, try again once it finishes",
                              slot, path.string(), 600));
    if (!lock) return fdn::fail(fill("cannot lock slot {} ({}): {}", slot, path.string(), lock.error().described()));
    // The process id and time only inform whoever looks at the file; the lock itself does not
    // depend on them, so a failed write is ignored. They are written after the lock is held, so a
    // waiter never overwrites the holder's note, and the file is truncated first so that a shorter
    // note leaves no tail of a longer one.
    const std::string content =
        fill(R"({"pid":{},"at":"{}"})", static_cast<long>(::getpid()), fdn::utc_rfc3339(fdn::now())) + "\n";
    if (::ftruncate(lock->fd(), 0) == 0) (void)::pwrite(lock->fd(), content.data(), content.size(), 0);
    return SlotLockAccess::make(path, std::move(*lock));
}

// Gives nullopt alike for a bad name, an unreadable file, malformed JSON, another schema or a file
// that names a different slot. Callers cannot tell these apart: slot_is_satisfied then asks for a
// merge and write_slot_provenance starts a new record list.
std::optional<SlotProvenance> read_slot_provenance(const fs::path& data_dir, std::string_view slot) {
    if (!check_single_name("slot name", slot)) return std::nullopt;
    auto text = fdn::read_regular_file((provenance_dir(data_dir) / fill("{}.json", slot)).string(), kProvenanceLimit);
    if (!text) return std::nullopt;
    auto provenance = json::read_record(*text, kSlotProvenance);
    if (!provenance || provenance->schema != kSlotProvenanceSchema || provenance->slot != slot) return std::nullopt;
    return std::move(*provenance);
}

fdn::Result<std::string> serialize_slot_provenance(const SlotProvenance& provenance) {
    return json::record_to_indented(kSlotProvenance, provenance);
}

// Adds one merge to the slot's provenance. Without the slot's lock, two writers could read the
// same list and the later replace would drop the earlier one's record.
fdn::Result<void> write_slot_provenance(const fs::path& data_dir, std::string_view slot, const SlotMergeRecord& record) {
    TRY(check_single_name("slot name", slot));
    SlotProvenance provenance = read_slot_provenance(data_dir, slot)
                                    .value_or(SlotProvenance{std::string(kSlotProvenanceSchema), std::string(slot), {}});
    // Keeps one record per asset hash. With records A and B stored, merging A again leaves B, then
    // the new A, so the entries checked later are those of the latest merge.
    std::erase_if(provenance.merged, [&](const SlotMergeRecord& r) { return r.sha256 == record.sha256; });
    provenance.merged.push_back(record);
    const fs::path folder = provenance_dir(data_dir);
    if (auto made = fdn::create_folders(folder.string()); !made)
        return fdn::fail(fill("cannot create {}: {}", folder.string(), made.error().described()));
    auto bytes = serialize_slot_provenance(provenance);
    if (!bytes) return fdn::fail(fill("cannot serialize slot provenance: {}", bytes.error().message()));
    const fs::path target = folder / fill("{}.json", slot);
    // The temporary file of a writer that died before its rename is named after its process: the
    // caller holds the slot's lock, so whatever of a gone process is there now is its leftover.
    (void)fdn::remove_stale_temp_files(target.string());
    auto written = fdn::replace_file(target.string(), *bytes);
    if (!written) {
        const auto& f = written.error();
        if (f.step == fdn::ReplaceStep::rename)
            return fdn::fail(fill("cannot publish {}: {}", target.string(), f.os.described()));
        // Only durability is in doubt once the rename is done; readers already see the new file.
        if (f.step != fdn::ReplaceStep::sync_folder)
            return fdn::fail(fill("cannot write {}: {}", f.temp_path, f.os.described()));
    }
    return {};
}

// Decides whether the asset still has to be installed. The hash matters only for merged slots,
// which gather several assets in one folder and so need a record for this particular one. Any
// doubt answers false, which costs another fetch and not a broken pack.
bool slot_is_satisfied(const fs::path& data_dir, std::string_view slot, std::string_view asset_sha256) {
    if (!check_single_name("slot name", slot)) return false;
    const fs::path folder = data_dir / "store" / slot;
    if (!is_merged_slot(slot)) {
        struct stat st{};
        // The folder alone is not enough: an interrupted merge can leave it without its links.
        return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && check_links_materialised(folder).has_value();
    }
    auto provenance = read_slot_provenance(data_dir, slot);
    if (!provenance) return false;
    const auto record = std::find_if(provenance->merged.begin(), provenance->merged.end(),
                                     [&](const SlotMergeRecord& r) { return r.sha256 == asset_sha256; });
    // A record without entries gives nothing to compare with the disk, so it cannot prove that the
    // asset is in place.
    if (record == provenance->merged.end() || record->entries.empty()) return false;
    // The record alone is not enough either, since files may have gone since the merge. A single
    // missing entry makes the whole asset due again.
    const auto missing = unmaterialised_entries(folder, record->entries);
    if (missing.empty()) return true;
    append_core_log(fill("slot {}: {} of {} recorded entries are no longer materialised (first: {}); the asset will "
                         "be merged again",
                         slot, missing.size(), record->entries.size(), missing.front()));
    return false;
}

// Returns the unsatisfied slots in the order the pack lists them; an empty list means nothing to
// fetch. One slot the feed does not offer, or one bad name, fails the whole call. No lock is taken
// here, so the answer can be out of date by the time a slot is locked.
fdn::Result<std::vector<NeededSlot>> slots_to_fetch(const PackFeedEntry& entry, const PackFeed& feed,
                                                    const fs::path& data_dir) {
    std::vector<NeededSlot> needed;
    for (const std::string& slot : entry.slots) {
        TRY(check_single_name("slot name", slot));
        const auto offered = feed.slots.find(slot);
        if (offered == feed.slots.end())
            return fdn::fail(fill("pack {} needs slot {}, which the feed does not offer", entry.id, slot));
        // Checked before the satisfied test, so a bad asset name in the feed fails the call even
        // when the slot is already in place.
        TRY(check_single_name("asset file name", offered->second.asset));
        if (slot_is_satisfied(data_dir, slot, offered->second.sha256)) continue;
        needed.push_back({slot, offered->second});
    }
    return needed;
}

}  // namespace lwcore
