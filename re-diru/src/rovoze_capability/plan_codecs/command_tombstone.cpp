#include "rovoze_capability/plan_codecs/command_tombstone.hpp"

namespace rediru::capability {

fdn::json::ParseResult<RuntimeCommandTombstone> deserialize_command_tombstone(std::string_view text,
                                                                              fdn::json::Input input) {
    // Documents the service keeps itself carry no member paths in their error texts.
    return fdn::json::read_record(text, kRuntimeCommandTombstone,
                                  {input, /*member_paths=*/false, /*whole_document=*/true});
}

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
    t.envelope.bundle_base64.reset();
    t.updated_at = envelope.observed_at;
    return t;
}

void serialize_command_tombstone(fdn::json::Writer& w, const RuntimeCommandTombstone& t) {
    fdn::json::write_record(w, kRuntimeCommandTombstone, t);
}

void write_command_tombstones(fdn::json::Writer& w, const CommandTombstoneMap& tombstones) {
    w.begin_object();
    for (const auto& [key, tombstone] : tombstones) {
        w.key(key);
        serialize_command_tombstone(w, tombstone);
    }
    w.end_object();
}

}  // namespace rediru::capability
