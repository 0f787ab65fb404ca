/*
 * Returns LW_UPDATER_PUBKEY as a string view for the updater's use.
 */
#include "app_config/app_config.hpp"
#include "updater_public_key.hpp"

namespace lwcore {

std::string_view updater_pubkey() { return LW_UPDATER_PUBKEY; }

}  // namespace lwcore
