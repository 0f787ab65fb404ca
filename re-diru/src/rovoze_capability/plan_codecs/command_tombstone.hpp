#pragma once
// The closed state of one agent-runtime command, so the same command asked again is answered from
// durable state and never dispatched twice. Kept under `runtimeCommandTombstones` by its
// terminal-command key.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/json.hpp"
#include "foundation/json_record.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/plan_intent.hpp"
#include "rovoze_capability/plan_codecs/plan_record.hpp"

namespace rediru::capability {

inline constexpr std::string_view kCommandTombstoneSchema = "re-diru.rovoze-agent-runtime-command-tombstone.v1";

struct RuntimeCommandTombstone {
    std::string schema;
    std::string operation;
    std::string command_id;
    std::string plan_key;
    std::optional<RuntimePlanIntent> plan_intent;
    std::optional<RuntimePlanRecord> runtime_record;
    AgentRuntimeEnvelope envelope;
    std::string updated_at;
    friend bool operator==(const RuntimeCommandTombstone&, const RuntimeCommandTombstone&) = default;
};

// Lenient at its own level; the envelope inside is read strictly.
inline constexpr auto kRuntimeCommandTombstone = [] {
    using fdn::json::member;
    using R = RuntimeCommandTombstone;
    return fdn::json::record<R>(
        "RuntimeCommandTombstone", fdn::json::Lenient, member<&R::schema>("schema"), member<&R::operation>("operation"),
        member<&R::command_id>("commandId"), member<&R::plan_key>("planKey"),
        member<&R::plan_intent>("planIntent", kRuntimePlanIntent).defaulted().omit_when_absent(),
        member<&R::runtime_record>("runtimeRecord", kRuntimePlanRecord).defaulted().omit_when_absent(),
        member<&R::envelope>("envelope", json_tables::kAgentRuntimeEnvelope), member<&R::updated_at>("updatedAt"));
}();

constexpr const auto& json_table(std::type_identity<RuntimeCommandTombstone>) { return kRuntimeCommandTombstone; }

inline fdn::json::ParseResult<RuntimeCommandTombstone> deserialize_command_tombstone(
    std::string_view text, fdn::json::Input input = fdn::json::Input::Text) {
    return fdn::json::decode<RuntimeCommandTombstone>(text, fdn::json::stored_document(input));
}

using CommandTombstoneMap = std::map<std::string, RuntimeCommandTombstone>;

// Builds the tombstone of a closed command. The stored envelope drops `bundleBase64` (the plan
// bundle lives in its own file and is checked there against `bundleSha256`) but keeps
// `runtimeGraph`: the envelope's `graphDigest` covers it, and a replayed rejection must still pass
// its own digest check.
RuntimeCommandTombstone new_command_tombstone(std::string_view operation, std::string_view command_id,
                                              std::string_view plan_key, std::optional<RuntimePlanIntent> intent,
                                              std::optional<RuntimePlanRecord> record,
                                              const AgentRuntimeEnvelope& envelope);

// Members in declared order; `planIntent` and `runtimeRecord` only when present (never null).
inline void serialize_command_tombstone(fdn::json::Writer& w, const RuntimeCommandTombstone& tombstone) {
    fdn::json::serialize(w, tombstone);
}
// The map as one object, entries in byte order of their keys ("{}" when empty).
inline void write_command_tombstones(fdn::json::Writer& w, const CommandTombstoneMap& tombstones) {
    fdn::json::serialize(w, tombstones);
}

}  // namespace rediru::capability
