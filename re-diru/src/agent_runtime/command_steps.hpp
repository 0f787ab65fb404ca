#pragma once
// The steps that every command on a bound plan takes against the authority state, each in one
// short hold of the authority lock: the recorded rejection of the same command looked up, the
// durable intent written on the stored plan record, the intent taken back when nothing was sent,
// and the command settled on the stored record while (and only while) it still carries the
// command as pending, so a concurrent change of the record is never lost.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/http_server.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/plan_record.hpp"
#include "rovoze_capability/state/authority.hpp"

namespace rediru::capability {

// The rejection recorded for `operation` and `command_id`: 409 COMMAND_REJECTED from its tombstone
// when it is this command's on `binding`, else 409 TERMINAL_RECEIPT_MISMATCH with
// `mismatch_message`. Nothing when none is recorded.
fdn::http::Task<std::optional<fdn::http::Response>> recorded_rejection(const CapabilityAuthority& authority,
                                                                       std::string_view operation,
                                                                       std::string_view command_id,
                                                                       const RuntimePlanRecord& binding,
                                                                       std::string mismatch_message);

struct IntentWrite {
    std::string plan_key;
    // Refuses the stored record as it is found under the lock, or lets the intent go on.
    std::function<std::optional<fdn::http::Response>(const RuntimePlanRecord&)> admit;
    // Writes the pending command into the stored record (its pending members already cleared).
    std::function<void(RuntimePlanRecord&)> write;
    fdn::http::Response gone;          // the stored record is no longer there
    std::string_view persist_code;     // 500 when the state write fails (503 when it ran short)
};
// Nothing once the intent is durable; else the reply that refused it.
fdn::http::Task<std::optional<fdn::http::Response>> write_command_intent(const CapabilityAuthority& authority,
                                                                         IntentWrite intent);

// The command never left: its pending members are cleared and `updated_at` restored while the
// record still carries it; then 503 FACADE_UNAVAILABLE. When that cannot be written, the
// indeterminate transport failure.
fdn::http::Task<fdn::http::Response> take_back_command_intent(const CapabilityAuthority& authority,
                                                              std::string_view plan_key, std::string_view operation,
                                                              std::string_view command_id, std::string updated_at);

// The facade's exact rejection: its tombstone (holding `binding`) is written in any case; the stored
// record's pending members are cleared, its status set to `status` and its time to the
// rejection's, only while it still carries the command. 409 COMMAND_REJECTED, or 502
// REJECTION_PERSIST_UNKNOWN when the write fails.
fdn::http::Task<fdn::http::Response> record_command_rejection(const CapabilityAuthority& authority,
                                                              std::string_view operation,
                                                              std::string_view command_id,
                                                              const RuntimePlanRecord& binding,
                                                              const AgentRuntimeEnvelope& envelope,
                                                              std::string status);

// A settlement found the record no longer carrying the command as pending.
inline constexpr std::string_view kCommandNotPending = "AGENT_RUNTIME_COMMAND_NOT_PENDING";
// The facade's exact acceptance: `settle` changes the stored record's own members of the command,
// then the pending members are cleared and the state written, only while the record still carries
// the command. The settled record; else why nothing was written: 409 kCommandNotPending, or the
// state write's failure.
fdn::http::Task<fdn::Result<RuntimePlanRecord>> settle_pending_command(
    const CapabilityAuthority& authority, std::string_view plan_key, std::string_view operation,
    std::string_view command_id, const std::function<void(RuntimePlanRecord&)>& settle);

}  // namespace rediru::capability
