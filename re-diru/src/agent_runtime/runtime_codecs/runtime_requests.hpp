#pragma once
// The bodies of the signed agent-runtime commands, each beside the table it is read by.
//
// They are read strictly (a member the record does not declare is refused), from the object form
// or the array form, by the body step of their route before the handler does anything else. The
// step answers a body it cannot read with a plain-text refusal (fdn::http::body_rejection): 415 for
// a content type that is not JSON, 413 above 2,097,152 bytes, 400 for a broken stream, malformed
// JSON or nesting past 127 levels, 422 for JSON that does not fit the record. The readers judge
// shape only; what the values must be is the handlers' business.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/http_json_body.hpp"
#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/permission_ceiling.hpp"
#include "rovoze_capability/model/runtime_binding_members.hpp"

namespace rediru::capability {

// POST /agent-runtime/plan.
struct RuntimePlanRequest {
    std::string schema;
    std::string command_id;
    RuntimeLineageBinding lineage;
    RuntimePermissionCeiling permission_ceiling;
    std::string permission_digest;
    // Any JSON value, null included.
    fdn::json::Value workflow;
    friend bool operator==(const RuntimePlanRequest&, const RuntimePlanRequest&) = default;
};

// POST /agent-runtime/launch.
struct RuntimeLaunchRequest {
    std::string schema;
    std::string command_id;
    RuntimeLineageBinding lineage;
    RuntimePlanOutputs outputs;
    std::string permission_digest;
    // Left out or null: none. The array form still needs their elements.
    std::optional<std::string> adaptive_dag_runtime_issuer_capability;
    std::optional<std::string> adaptive_dag_runtime_issuer_expires_at;
    std::optional<std::string> adaptive_dag_origin;
    friend bool operator==(const RuntimeLaunchRequest&, const RuntimeLaunchRequest&) = default;
};

// POST /agent-runtime/instances/:instance_id/stop, .../pause and .../resume.
struct RuntimeInstanceRequest {
    std::string schema;
    // Empty when left out (also at the end of a short array form); null is refused.
    std::string command_id;
    RuntimeLineageBinding lineage;
    RuntimePlanOutputs outputs;
    std::string run_id;
    std::string permission_digest;
    // Left out or null: none; a null inside the value stays there.
    std::optional<fdn::json::Value> human_decision;
    friend bool operator==(const RuntimeInstanceRequest&, const RuntimeInstanceRequest&) = default;
};

// POST /agent-runtime/instances/:instance_id/node-result.
struct RuntimeNodeResultRequest {
    std::string schema;
    std::string command_id;
    RuntimeLineageBinding lineage;
    RuntimePlanOutputs outputs;
    std::string run_id;
    std::string permission_digest;
    std::string observed_graph_digest;
    std::string observed_status;
    std::string node_id;
    friend bool operator==(const RuntimeNodeResultRequest&, const RuntimeNodeResultRequest&) = default;
};

// POST /agent-runtime/instances/:instance_id/rerun.
struct RuntimeRerunRequest {
    std::string schema;
    std::string command_id;
    RuntimeLineageBinding lineage;
    RuntimePlanOutputs outputs;
    std::string run_id;
    std::string permission_digest;
    std::string observed_graph_digest;
    std::string observed_status;
    std::string step_id;
    // Any JSON value, null included.
    fdn::json::Value overrides;
    // In the order given, repeats kept.
    std::vector<std::string> breakpoints;
    friend bool operator==(const RuntimeRerunRequest&, const RuntimeRerunRequest&) = default;
};

// Every member required unless marked: the declared order is the array form's and that of the
// names in an unknown-member refusal.
inline constexpr auto kRuntimePlanRequest = [] {
    using fdn::json::member;
    using R = RuntimePlanRequest;
    return fdn::json::record<R>(
        "RuntimePlanRequest", fdn::json::Strict, member<&R::schema>("schema"), member<&R::command_id>("commandId"),
        fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
        member<&R::permission_ceiling>("permissionCeiling", kRuntimePermissionCeilingRecord),
        member<&R::permission_digest>("permissionDigest"), member<&R::workflow>("workflow"));
}();

inline constexpr auto kRuntimeLaunchRequest = [] {
    using fdn::json::member;
    using R = RuntimeLaunchRequest;
    return fdn::json::record<R>(
        "RuntimeLaunchRequest", fdn::json::Strict, member<&R::schema>("schema"), member<&R::command_id>("commandId"),
        fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
        fdn::json::inline_part<&R::outputs>(kRuntimePlanOutputs),
        member<&R::permission_digest>("permissionDigest"),
        member<&R::adaptive_dag_runtime_issuer_capability>("adaptiveDagRuntimeIssuerCapability"),
        member<&R::adaptive_dag_runtime_issuer_expires_at>("adaptiveDagRuntimeIssuerExpiresAt"),
        member<&R::adaptive_dag_origin>("adaptiveDagOrigin"));
}();

inline constexpr auto kRuntimeInstanceRequest = [] {
    using fdn::json::member;
    using R = RuntimeInstanceRequest;
    return fdn::json::record<R>(
        "RuntimeInstanceRequest", fdn::json::Strict, member<&R::schema>("schema"),
        member<&R::command_id>("commandId").defaulted(), fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
        fdn::json::inline_part<&R::outputs>(kRuntimePlanOutputs), member<&R::run_id>("runId"),
        member<&R::permission_digest>("permissionDigest"), member<&R::human_decision>("humanDecision").defaulted());
}();

inline constexpr auto kRuntimeNodeResultRequest = [] {
    using fdn::json::member;
    using R = RuntimeNodeResultRequest;
    return fdn::json::record<R>(
        "RuntimeNodeResultRequest", fdn::json::Strict, member<&R::schema>("schema"),
        member<&R::command_id>("commandId"), fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
        fdn::json::inline_part<&R::outputs>(kRuntimePlanOutputs), member<&R::run_id>("runId"),
        member<&R::permission_digest>("permissionDigest"), member<&R::observed_graph_digest>("observedGraphDigest"),
        member<&R::observed_status>("observedStatus"), member<&R::node_id>("nodeId"));
}();

inline constexpr auto kRuntimeRerunRequest = [] {
    using fdn::json::member;
    using R = RuntimeRerunRequest;
    return fdn::json::record<R>(
        "RuntimeRerunRequest", fdn::json::Strict, member<&R::schema>("schema"), member<&R::command_id>("commandId"),
        fdn::json::inline_part<&R::lineage>(kRuntimeLineageBinding),
        fdn::json::inline_part<&R::outputs>(kRuntimePlanOutputs), member<&R::run_id>("runId"),
        member<&R::permission_digest>("permissionDigest"), member<&R::observed_graph_digest>("observedGraphDigest"),
        member<&R::observed_status>("observedStatus"), member<&R::step_id>("stepId"),
        member<&R::overrides>("overrides"), member<&R::breakpoints>("breakpoints"));
}();

constexpr const auto& json_table(std::type_identity<RuntimePlanRequest>) { return kRuntimePlanRequest; }
constexpr const auto& json_table(std::type_identity<RuntimeLaunchRequest>) { return kRuntimeLaunchRequest; }
constexpr const auto& json_table(std::type_identity<RuntimeInstanceRequest>) { return kRuntimeInstanceRequest; }
constexpr const auto& json_table(std::type_identity<RuntimeNodeResultRequest>) { return kRuntimeNodeResultRequest; }
constexpr const auto& json_table(std::type_identity<RuntimeRerunRequest>) { return kRuntimeRerunRequest; }

// The content type of these routes: "application" "/" a subtype of token characters in which a "+"
// after the first character starts the suffix (the last one counts) and a ";" ends it, then
// "name=value" parameters (spaces before a name; a token or quoted value, spaces after a quoted
// one). JSON when the subtype or the suffix is "json", case ignored: "application/json+xml" is,
// "application/json ; charset=utf-8" does not parse. Only visible ASCII and tabs.
bool is_runtime_json_media_type(std::string_view value);

// The body steps: the record, or the refusal with its status, to be answered with
// fdn::http::body_rejection. Nothing after the record's closing bracket is read.
fdn::http::Task<fdn::Result<RuntimePlanRequest>> extract_runtime_plan_body(fdn::http::Request& req);
fdn::http::Task<fdn::Result<RuntimeLaunchRequest>> extract_runtime_launch_body(fdn::http::Request& req);
fdn::http::Task<fdn::Result<RuntimeInstanceRequest>> extract_runtime_instance_body(fdn::http::Request& req);
fdn::http::Task<fdn::Result<RuntimeNodeResultRequest>> extract_runtime_node_result_body(fdn::http::Request& req);
fdn::http::Task<fdn::Result<RuntimeRerunRequest>> extract_runtime_rerun_body(fdn::http::Request& req);

}  // namespace rediru::capability
