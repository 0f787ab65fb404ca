#include "packs/pack_recovery.hpp"

namespace lwcore {

void recover_pack_trees(const std::filesystem::path&, std::string_view, std::string_view) {}

void retry_pending_upgrades(const Installation&, std::string_view, const std::function<bool(std::string_view)>&) {}

}  // namespace lwcore
