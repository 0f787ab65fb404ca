#pragma once
// Making held-back pack upgrades live once nothing holds the old tree: after a service of the pack
// stopped, and in the pass over every pack at shell exit and start. Neither fails towards its caller;
// what became of a tree goes to the shell log. And the repair of a tree that an interrupted swap left
// missing or unusable, run before a service starts.
#include <filesystem>
#include <functional>
#include <string_view>

#include "foundation/error.hpp"
#include "packs/pack_folders.hpp"
#include "records/installation.hpp"

namespace lwcore {

// Under the pack's claim in `claims`.
void recover_pack_trees(PackClaims& claims, const std::filesystem::path& data_dir, std::string_view pack_id,
                        std::string_view reason);

// Every pack with a pending upgrade whose service `is_supervised` does not claim, in id order.
void retry_pending_upgrades(PackClaims& claims, const Installation& installation, std::string_view reason,
                            const std::function<bool(std::string_view pack_id)>& is_supervised);

// When the data folder's tree of the pack is missing or unusable, a recovery record or exactly one
// stamped backup exists, and no running install has an `.incoming-<id>-<pid>`: the swap's repair
// (unusable tree aside, last working backup back). The caller holds the pack guard. Fails with the
// repair's text when the tree could not be repaired.
fdn::Result<void> repair_interrupted_swap(const std::filesystem::path& data_dir, std::string_view pack_id);

}  // namespace lwcore
