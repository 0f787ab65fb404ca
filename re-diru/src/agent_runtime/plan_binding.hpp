#pragma once
// Turning the durable plan intent into the durable plan record once the facade's exact plan receipt
// is in hand: the private plan bundle decoded, checked against its digest and written beside the
// authority state, then intent, record and the lineage's generation changed in one state write.
// Also the runtime result every successful agent-runtime reply carries.
#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/http_server.hpp"
#include "foundation/json.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/plan_intent.hpp"
#include "rovoze_capability/plan_codecs/plan_record.hpp"
#include "rovoze_capability/state/authority.hpp"

namespace rediru::capability {

inline constexpr std::size_t kPlanBundleBound = 67'108'864;

// The record bound from the exact plan receipt; else the failure in the capability error form: 409
// when the intent no longer matches or a newer generation owns the lineage, else the
// indeterminate 502 (the receipt exists, and must be asked for again rather than the plan re-sent).
fdn::http::Task<fdn::Result<RuntimePlanRecord>> bind_plan_receipt(const CapabilityAuthority& authority,
                                                                  const RuntimePlanIntent& intent,
                                                                  const AgentRuntimeEnvelope& envelope);

// The facade's exact rejection of the plan command of `intent`: its tombstone, holding the intent,
// written, and the intent removed while it is still the same one. 409 COMMAND_REJECTED, or 502
// REJECTION_PERSIST_UNKNOWN when the write fails.
fdn::http::Task<fdn::http::Response> record_plan_rejection(const CapabilityAuthority& authority,
                                                           const RuntimePlanIntent& intent,
                                                           const AgentRuntimeEnvelope& envelope);

// The envelope is the exact plan receipt the record was bound from.
bool plan_record_matches_receipt(const AgentRuntimeEnvelope& envelope, const RuntimePlanRecord& record,
                                 std::string_view command_id);

// Writes "<state folder>/rovoze-agent-runtime/bundles/<planKey>.zuzod" (folders 0700, file 0600,
// through a temporary file beside it, synced, renamed, folder synced); the binding text
// "bundles/<planKey>.zuzod", or the failure text. Blocking.
fdn::Result<std::string> persist_plan_bundle(const std::string& state_path, std::string_view plan_key,
                                             std::string_view bytes);
// The record's bundle file, still confined to its plan key and hashing to its digest; else the
// refusal (500 binding, 410 gone, 409 digest, 503 when the read ran short of descriptors, memory or
// disk). Blocking.
fdn::Result<std::string> verify_plan_bundle(const std::string& state_path, const RuntimePlanRecord& record);

// The result document of a successful command: identity and binding from the record, what the
// facade observed from the envelope.
fdn::json::Value build_runtime_result(const AgentRuntimeEnvelope& envelope, const RuntimePlanRecord& record);

}  // namespace rediru::capability
