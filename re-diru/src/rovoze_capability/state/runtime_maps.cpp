#include "rovoze_capability/state/runtime_maps.hpp"

namespace rediru::capability {

void write_runtime_plans(fdn::json::Writer& w, const RuntimePlanMap& plans) {
    w.begin_object();
    for (const auto& [key, plan] : plans) {
        w.key(key);
        serialize_runtime_plan_record(w, plan);
    }
    w.end_object();
}

void write_runtime_plan_intents(fdn::json::Writer& w, const RuntimePlanIntentMap& intents) {
    w.begin_object();
    for (const auto& [key, intent] : intents) {
        w.key(key);
        serialize_runtime_plan_intent(w, intent);
    }
    w.end_object();
}

void pretty_entry_u64_map(fdn::json::Writer& w, const EpochMap& epochs) {
    w.begin_object();
    for (const auto& [key, epoch] : epochs) w.member(key, epoch);
    w.end_object();
}

}  // namespace rediru::capability
