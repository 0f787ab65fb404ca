#pragma once
// The durable plan of one agent app, kept in the authority state file under `runtimePlans`.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/permission_ceiling.hpp"
#include "rovoze_capability/plan_codecs/runtime_identity.hpp"

namespace rediru::capability {

inline constexpr std::string_view kRuntimePlanSchema = "re-diru.rovoze-agent-runtime-plan.v1";

struct RuntimePlanRecord {
    std::string schema;
    std::string plan_key;
    std::string lineage_key;
    RuntimeIdentity identity;
    std::string plan_digest;
    std::string exec_digest;
    std::string bundle_sha256;
    std::string app_id;
    RuntimePermissionCeiling permission_ceiling;
    std::string permission_digest;
    std::string plan_command_id;  // empty when stored without one
    std::string bundle_file;
    std::string status;
    std::optional<fdn::json::Value> runtime_graph;
    std::string graph_digest;  // empty when stored without one
    std::optional<std::string> instance_id;
    std::optional<std::string> run_id;
    std::optional<std::string> pending_operation;
    std::optional<std::string> pending_command_id;
    std::optional<std::string> pending_observed_graph_digest;
    std::optional<std::string> pending_observed_status;
    std::optional<std::string> pending_target_node_id;
    std::optional<std::string> pending_previous_run_id;
    std::string updated_at;
    friend bool operator==(const RuntimePlanRecord&, const RuntimePlanRecord&) = default;
};

// Lenient towards members it does not know (skipped, whatever their value); duplicates, wrong
// types and missing required members still fail. The members that may be missing from the object
// form take their values too where the array form ends early.
inline constexpr auto kRuntimePlanRecord = [] {
    using fdn::json::member;
    using R = RuntimePlanRecord;
    return fdn::json::record<R>(
        "RuntimePlanRecord", fdn::json::Lenient, member<&R::schema>("schema"), member<&R::plan_key>("planKey"),
        member<&R::lineage_key>("lineageKey"), fdn::json::inline_part<&R::identity>(kRuntimeIdentity),
        member<&R::plan_digest>("planDigest"), member<&R::exec_digest>("execDigest"),
        member<&R::bundle_sha256>("bundleSha256"), member<&R::app_id>("appId"),
        member<&R::permission_ceiling>("permissionCeiling", kRuntimePermissionCeilingRecord),
        member<&R::permission_digest>("permissionDigest"), member<&R::plan_command_id>("planCommandId").defaulted(),
        member<&R::bundle_file>("bundleFile"), member<&R::status>("status"),
        member<&R::runtime_graph>("runtimeGraph").defaulted().omit_when_absent(),
        member<&R::graph_digest>("graphDigest").defaulted(),
        member<&R::instance_id>("instanceId").defaulted().omit_when_absent(),
        member<&R::run_id>("runId").defaulted().omit_when_absent(),
        member<&R::pending_operation>("pendingOperation").defaulted().omit_when_absent(),
        member<&R::pending_command_id>("pendingCommandId").defaulted().omit_when_absent(),
        member<&R::pending_observed_graph_digest>("pendingObservedGraphDigest").defaulted().omit_when_absent(),
        member<&R::pending_observed_status>("pendingObservedStatus").defaulted().omit_when_absent(),
        member<&R::pending_target_node_id>("pendingTargetNodeId").defaulted().omit_when_absent(),
        member<&R::pending_previous_run_id>("pendingPreviousRunId").defaulted().omit_when_absent(),
        member<&R::updated_at>("updatedAt"));
}();

constexpr const auto& json_table(std::type_identity<RuntimePlanRecord>) { return kRuntimePlanRecord; }

// One stored plan record from a whole document (state-file text: no member paths).
inline fdn::json::ParseResult<RuntimePlanRecord> deserialize_runtime_plan_record(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<RuntimePlanRecord>(text, fdn::json::stored_document(input));
}

// Members in declared order; `runtimeGraph` and the eight optional texts only when they hold a
// value (never null); `planCommandId` and `graphDigest` always, empty included.
inline void serialize_runtime_plan_record(fdn::json::Writer& w, const RuntimePlanRecord& record) {
    fdn::json::serialize(w, record);
}

}  // namespace rediru::capability
