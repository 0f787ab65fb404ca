/*
 * Assembles the record of a closed command from its parts, without checking them or reading a
 * clock, so equal arguments give equal tombstones.
 */
#include "rovoze_capability/plan_codecs/command_tombstone.hpp"

namespace rediru::capability {

RuntimeCommandTombstone new_command_tombstone(std::string_view operation, std::string_view command_id,
                                              std::string_view plan_key, std::optional<RuntimePlanIntent> intent,
                                              std::optional<RuntimePlanRecord> record,
                                              const AgentRuntimeEnvelope& envelope) {
    RuntimeCommandTombstone t;
    t.schema = kCommandTombstoneSchema;
    t.operation = operation;
    t.command_id = command_id;
    t.plan_key = plan_key;
    t.plan_intent = std::move(intent);
    t.runtime_record = std::move(record);
    t.envelope = envelope;
    // Clears the copy only; the caller's envelope, taken by const reference, still holds its
    // bundle afterwards.
    t.envelope.bundle_base64.reset();
    t.updated_at = envelope.observed_at;
    return t;
}

}  // namespace rediru::capability
