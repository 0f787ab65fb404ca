#pragma once
// Written before a plan command leaves for the runtime, so a lost outcome is reconciled against
// exactly what was sent and never sent twice. Kept under `runtimePlanIntents` by plan key.
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/permission_ceiling.hpp"
#include "rovoze_capability/plan_codecs/runtime_identity.hpp"

namespace rediru::capability {

inline constexpr std::string_view kRuntimePlanIntentSchema = "re-diru.rovoze-agent-runtime-plan-intent.v1";

struct RuntimePlanIntent {
    std::string schema;
    std::string plan_key;
    std::string lineage_key;
    std::string command_id;
    RuntimeIdentity identity;
    RuntimePermissionCeiling permission_ceiling;
    std::string permission_digest;
    std::string updated_at;
    friend bool operator==(const RuntimePlanIntent&, const RuntimePlanIntent&) = default;
};

// Lenient towards members it does not know; every one of its own 21 members is required.
inline constexpr auto kRuntimePlanIntent = [] {
    using fdn::json::member;
    using R = RuntimePlanIntent;
    return fdn::json::record<R>(
        "RuntimePlanIntent", fdn::json::Lenient, member<&R::schema>("schema"), member<&R::plan_key>("planKey"),
        member<&R::lineage_key>("lineageKey"), member<&R::command_id>("commandId"),
        fdn::json::inline_part<&R::identity>(kRuntimeIdentity),
        member<&R::permission_ceiling>("permissionCeiling", kRuntimePermissionCeilingRecord),
        member<&R::permission_digest>("permissionDigest"), member<&R::updated_at>("updatedAt"));
}();

constexpr const auto& json_table(std::type_identity<RuntimePlanIntent>) { return kRuntimePlanIntent; }

inline fdn::json::ParseResult<RuntimePlanIntent> deserialize_runtime_plan_intent(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<RuntimePlanIntent>(text, fdn::json::stored_document(input));
}

// All 21 members in declared order.
inline void serialize_runtime_plan_intent(fdn::json::Writer& w, const RuntimePlanIntent& intent) {
    fdn::json::serialize(w, intent);
}

}  // namespace rediru::capability
