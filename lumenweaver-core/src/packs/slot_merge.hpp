#pragma once
// Putting a verified slot archive into the store: a plain slot whole and once, a merged slot entry by
// entry without ever overwriting or removing what is there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/fs.hpp"
#include "packs/pack_feed.hpp"

namespace lwcore {

struct SlotMergeOutcome {
    std::filesystem::path slot_dir;
    std::uint64_t entries_added = 0;
    std::uint64_t entries_kept = 0;
};

fdn::Result<SlotMergeOutcome> merge_asset_into_slot(std::string_view slot, const SlotAsset& asset,
                                                    const std::filesystem::path& archive,
                                                    const std::filesystem::path& staging_dir,
                                                    const std::filesystem::path& data_dir);

// Renames `source` to `target`, waiting 50, 100, 200 and 400 ms between attempts while the system
// reports the file as held (is_held_error); the last failure as the system gave it.
fdn::OsResult<> move_with_retry(const std::filesystem::path& source, const std::filesystem::path& target);

// Renames `source` over `target`, waiting 50, 100, 200 and 400 ms between attempts while the system
// reports the file as held (is_held_error); returns the last failure's text.
fdn::Result<void> rename_with_retry(const std::filesystem::path& source, const std::filesystem::path& target);

// Test seam for the store's file operations: when set, called before each rename with its paths; a
// non-zero errno it returns makes that attempt fail as if the system had refused it.
using RenameFault = std::function<int(const std::filesystem::path& source, const std::filesystem::path& target)>;
void set_rename_fault_for_tests(RenameFault fault);

}  // namespace lwcore
