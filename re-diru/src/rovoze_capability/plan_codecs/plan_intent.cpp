#include "rovoze_capability/plan_codecs/plan_intent.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RuntimePlanIntent> deserialize_runtime_plan_intent(std::string_view text,
                                                                          fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kRuntimePlanIntent, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_runtime_plan_intent(fdn::json::Writer& w, const RuntimePlanIntent& r) {
    fdn::json::write_record(w, kRuntimePlanIntent, r);
}

}  // namespace rediru::capability
