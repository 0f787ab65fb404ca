/*
 * Writes a counter map as one JSON object in key order; an empty map gives an empty object.
 */
#include "rovoze_capability/state/runtime_maps.hpp"

namespace rediru::capability {

void pretty_entry_u64_map(fdn::json::Writer& w, const EpochMap& epochs) {
    w.begin_object();
    for (const auto& [key, epoch] : epochs) w.member(key, epoch);
    w.end_object();
}

}  // namespace rediru::capability
