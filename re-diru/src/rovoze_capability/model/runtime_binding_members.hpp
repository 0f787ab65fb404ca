#pragma once
// The member groups by which agent-runtime commands and queries name their durable plan. Each
// record holds them as parts: the JSON object carries their members inline, at the place the
// record's table splices them, so the object form, the array form and the error texts read as if
// the record declared them itself.
#include <cstdint>
#include <string>

#include "foundation/json_record.hpp"

namespace rediru::capability {

// The plan's lineage and the flow source it was built from.
struct RuntimeLineageBinding {
    std::string device_id;
    std::string worker_node_id;
    std::string workspace_mount_id;
    std::uint64_t runtime_generation = 0;
    std::string flow_ref;
    std::string version;
    std::string source_digest;
    friend bool operator==(const RuntimeLineageBinding&, const RuntimeLineageBinding&) = default;
};

// What planning made of the flow: empty before the plan is bound.
struct RuntimePlanOutputs {
    std::string plan_digest;
    std::string exec_digest;
    std::string bundle_sha256;
    std::string app_id;
    friend bool operator==(const RuntimePlanOutputs&, const RuntimePlanOutputs&) = default;
};

// Every member required.
inline constexpr auto kRuntimeLineageBinding = [] {
    using fdn::json::member;
    using P = RuntimeLineageBinding;
    return fdn::json::part<P>(member<&P::device_id>("deviceId"), member<&P::worker_node_id>("workerNodeId"),
                              member<&P::workspace_mount_id>("workspaceMountId"),
                              member<&P::runtime_generation>("runtimeGeneration"), member<&P::flow_ref>("flowRef"),
                              member<&P::version>("version"), member<&P::source_digest>("sourceDigest"));
}();

inline constexpr auto kRuntimePlanOutputs = [] {
    using fdn::json::member;
    using P = RuntimePlanOutputs;
    return fdn::json::part<P>(member<&P::plan_digest>("planDigest"), member<&P::exec_digest>("execDigest"),
                              member<&P::bundle_sha256>("bundleSha256"), member<&P::app_id>("appId"));
}();

// The same members, each empty when left out (a plan command's receipt has no outputs to name).
inline constexpr auto kDefaultedRuntimePlanOutputs = [] {
    auto p = kRuntimePlanOutputs;
    for (auto& m : p.members) m = m.defaulted();
    return p;
}();

}  // namespace rediru::capability
