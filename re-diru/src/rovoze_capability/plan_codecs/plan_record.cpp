#include "rovoze_capability/plan_codecs/plan_record.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RuntimePlanRecord> deserialize_runtime_plan_record(std::string_view text,
                                                                          fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kRuntimePlanRecord, {input, /*member_paths=*/false, /*whole_document=*/true});
}

void serialize_runtime_plan_record(fdn::json::Writer& w, const RuntimePlanRecord& r) {
    fdn::json::write_record(w, kRuntimePlanRecord, r);
}

}  // namespace rediru::capability
