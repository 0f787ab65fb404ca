#pragma once
// Making held-back pack upgrades live once nothing holds the old tree: after a service of the pack
// stopped, and in the pass over every pack at shell exit and start. Neither fails towards its caller;
// what became of a tree goes to the shell log. This build keeps no held-back upgrades yet, so both
// find nothing to do.
#include <filesystem>
#include <functional>
#include <string_view>

#include "records/installation.hpp"

namespace lwcore {

void recover_pack_trees(const std::filesystem::path& data_dir, std::string_view pack_id, std::string_view reason);

// Every pack with a pending upgrade whose service `is_supervised` does not claim.
void retry_pending_upgrades(const Installation& installation, std::string_view reason,
                            const std::function<bool(std::string_view pack_id)>& is_supervised);

}  // namespace lwcore
