/*
 * Carries a Runtime command through its durable stages on the stored plan record. A caller looks
 * for a recorded rejection, writes the intent and sends the command, then takes the intent back,
 * records a rejection or settles it. The lock is taken anew for each stage, so the stages that
 * change the plan record find it again by plan key instead of relying on the caller's copy. The
 * pending operation and command id link the stages: once the command was sent or given up, the
 * record is changed only while it still carries both.
 */
#include "agent_runtime/command_steps.hpp"

#include "agent_runtime/answer_checks.hpp"
#include "agent_runtime/facade_client.hpp"
#include "agent_runtime/runtime_binding.hpp"
#include "foundation/crash_point.hpp"
#include "rovoze_capability/model/digests.hpp"
#include "service_core/replies.hpp"

namespace rediru::capability {

using fdn::http::Response;
using fdn::http::Task;

Task<std::optional<Response>> recorded_rejection(const CapabilityAuthority& authority, std::string_view operation,
                                                 std::string_view command_id, const RuntimePlanRecord& binding,
                                                 std::string mismatch_message) {
    auto lock = co_await lock_authority_state(authority);
    const auto& tombstones = lock.state().runtime_command_tombstones;
    auto t = tombstones.find(terminal_command_key(operation, command_id));
    if (t == tombstones.end()) co_return std::nullopt;
    // The key holds only the operation and command id, so a tombstone found under it may belong to
    // another binding. Only a match on the binding as well repeats the recorded rejection.
    if (tombstone_matches_command(t->second, operation, command_id, binding))
        co_return command_rejected_reply(t->second.envelope);
    co_return runtime_error_reply(409, "AGENT_RUNTIME_TERMINAL_RECEIPT_MISMATCH", std::move(mismatch_message));
}

Task<std::optional<Response>> write_command_intent(const CapabilityAuthority& authority, IntentWrite intent) {
    auto lock = co_await lock_authority_state(authority);
    auto stored = lock.state().runtime_plans.find(intent.plan_key);
    if (stored == lock.state().runtime_plans.end()) co_return std::move(intent.gone);
    // Admission sees the record as it stands under the lock, so a command that became pending
    // after the caller took its copy still counts.
    if (auto refused = intent.admit(stored->second)) co_return std::move(*refused);
    auto& record = lock.change().runtime_plans.at(intent.plan_key);
    // Must come before `write`: afterwards it would wipe the new intent. `write` sets only the
    // members its own command uses.
    clear_pending_command(record);
    intent.write(record);
    auto written = co_await lock.commit();
    if (!written)
        co_return capability_error_reply(
            state_write_refusal(std::move(written.error()), 500, std::string(intent.persist_code)));
    // A stop here leaves the command pending in the state although nothing has been sent yet.
    fdn::crash_point("agent-runtime.command.intent-recorded");
    co_return std::nullopt;
}

Task<Response> take_back_command_intent(const CapabilityAuthority& authority, std::string_view plan_key,
                                        std::string_view operation, std::string_view command_id,
                                        std::string updated_at) {
    auto lock = co_await lock_authority_state(authority);
    auto stored = lock.state().runtime_plans.find(std::string(plan_key));
    // A record that is gone or carries another command is left alone.
    if (stored == lock.state().runtime_plans.end() || !carries_pending(stored->second, operation, command_id))
        co_return capability_error_reply(facade_transport_failed());
    auto& record = lock.change().runtime_plans.at(std::string(plan_key));
    clear_pending_command(record);
    record.updated_at = std::move(updated_at);
    if (!co_await lock.commit()) co_return capability_error_reply(facade_transport_failed());
    co_return facade_unavailable_reply();
}

Task<Response> record_command_rejection(const CapabilityAuthority& authority, std::string_view operation,
                                        std::string_view command_id, const RuntimePlanRecord& binding,
                                        const AgentRuntimeEnvelope& envelope, std::string status) {
    auto lock = co_await lock_authority_state(authority);
    auto& live = lock.change();
    // Written outside the pending check, so a repeat of this operation and command id finds the
    // rejection even if the plan record is gone. A second write under the same key replaces the
    // first.
    live.runtime_command_tombstones.insert_or_assign(
        terminal_command_key(operation, command_id),
        new_command_tombstone(operation, command_id, binding.plan_key, std::nullopt, binding, envelope));
    if (auto stored = live.runtime_plans.find(binding.plan_key);
        stored != live.runtime_plans.end() && carries_pending(stored->second, operation, command_id)) {
        clear_pending_command(stored->second);
        stored->second.status = std::move(status);
        stored->second.updated_at = envelope.observed_at;
    }
    auto written = co_await lock.commit();
    // The facade did reject the command, but a repeat may not find that recorded, so the reply is
    // indeterminate instead of the plain 409.
    if (!written)
        co_return capability_error_reply(indeterminate("AGENT_RUNTIME_REJECTION_PERSIST_UNKNOWN", std::move(written.error())));
    co_return command_rejected_reply(envelope);
}

Task<fdn::Result<RuntimePlanRecord>> settle_pending_command(const CapabilityAuthority& authority,
                                                           std::string_view plan_key, std::string_view operation,
                                                           std::string_view command_id,
                                                           const std::function<void(RuntimePlanRecord&)>& settle) {
    auto lock = co_await lock_authority_state(authority);
    auto stored = lock.state().runtime_plans.find(std::string(plan_key));
    if (stored == lock.state().runtime_plans.end() || !carries_pending(stored->second, operation, command_id))
        co_return fdn::fail("the plan record no longer carries this command as pending", 409,
                            std::string(kCommandNotPending));
    auto& record = lock.change().runtime_plans.at(std::string(plan_key));
    // Runs before the clearing, so `settle` can still read the pending members.
    settle(record);
    clear_pending_command(record);
    // Copied under the lock, so the caller builds its reply from the state that was written and
    // not from a later one.
    RuntimePlanRecord settled = record;
    auto written = co_await lock.commit();
    if (!written) co_return fdn::fail(std::move(written.error()));
    co_return settled;
}

}  // namespace rediru::capability
