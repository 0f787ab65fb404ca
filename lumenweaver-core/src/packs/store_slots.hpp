#pragma once
// The shared store beside the installed packs: slot folders, the cross-process slot lock, the
// provenance of merged slots and the checks that tell which slots a pack still needs.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"
#include "packs/pack_feed.hpp"
#include "packs/slot_entries.hpp"

namespace lwcore {

inline constexpr std::string_view kSlotProvenanceSchema = "lumenweaver.slot-provenance.v1";

struct SlotMergeRecord {
    std::string asset;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::uint64_t entries_added = 0;
    std::uint64_t entries_kept = 0;
    std::string merged_at;
    std::vector<SlotEntry> entries;
};

struct SlotProvenance {
    std::string schema;
    std::string slot;
    std::vector<SlotMergeRecord> merged;
};

struct NeededSlot {
    std::string name;
    SlotAsset asset;
};

// A slot name starting with "_" names a merged slot; "_shared" fans out one level.
bool is_merged_slot(std::string_view slot);
int slot_fanout_depth(std::string_view slot);

// The held lock of one slot; dropping it releases the lock (the file stays).
class SlotLock {
public:
    const std::filesystem::path& path() const { return path_; }

private:
    friend struct SlotLockAccess;
    std::filesystem::path path_;
    fdn::FileLock lock_;
};

// When a waiter gives up; tests shorten it.
struct SlotLockTiming {
    std::chrono::milliseconds give_up{600'000};
};

fdn::Result<SlotLock> lock_store_slot(const std::filesystem::path& data_dir, std::string_view slot,
                                      const SlotLockTiming& timing = {});
std::optional<SlotProvenance> read_slot_provenance(const std::filesystem::path& data_dir, std::string_view slot);
fdn::Result<void> write_slot_provenance(const std::filesystem::path& data_dir, std::string_view slot,
                                        const SlotMergeRecord& record);
fdn::Result<std::string> serialize_slot_provenance(const SlotProvenance& provenance);
bool slot_is_satisfied(const std::filesystem::path& data_dir, std::string_view slot, std::string_view asset_sha256);
fdn::Result<std::vector<NeededSlot>> slots_to_fetch(const PackFeedEntry& entry, const PackFeed& feed,
                                                    const std::filesystem::path& data_dir);

}  // namespace lwcore
