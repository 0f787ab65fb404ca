#pragma once
// Whether a facade answer is exactly the terminal receipt of the one command that was sent: the
// digests it states about itself recomputed and equal, its operation, command and authority the
// expected ones, and its two copies of the receipt's digest and time the same. Pure functions; each
// caller words its own refusal.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/http_server.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"
#include "rovoze_capability/plan_codecs/plan_intent.hpp"

namespace rediru::capability {

inline constexpr std::string_view kRuntimeAuthorityId = "lw-agent-runtime";
inline constexpr std::string_view kRuntimeReceiptSchema = "lw-agent-runtime-receipt.v1";
inline constexpr std::string_view kNodeDetailSchemaVersion = "lw-agent.rovoze-runtime-node-detail.v1";

bool is_lower_hex_digest(std::string_view text);
// The text, or null when there is none.
fdn::json::Value text_or_null(const std::optional<std::string>& text);
// 1 to `max_bytes` bytes, no white space at either end, no control character.
bool is_bounded_runtime_text(std::string_view text, std::size_t max_bytes);
bool is_review_status(std::string_view text);
bool is_node_error_code(std::string_view text);
bool node_detail_in_bounds(const RuntimeNodeDetail& detail);

// The receipt digest the envelope's outcome must carry ("lw-agent.rovoze-runtime.receipt.v2").
std::string runtime_receipt_digest(const AgentRuntimeEnvelope& envelope);
// The node-detail, graph and receipt digests the envelope states equal the recomputed ones.
bool answer_digests_match(const AgentRuntimeEnvelope& envelope);

bool is_completed_receipt_for(const AgentRuntimeEnvelope& envelope, std::string_view operation,
                              std::string_view command_id);
bool is_failed_receipt_for(const AgentRuntimeEnvelope& envelope, std::string_view operation,
                           std::string_view command_id);

// The plan forms, which also hold the answer to the intent it was sent for.
bool is_exact_plan_rejection(const AgentRuntimeEnvelope& envelope, const RuntimePlanIntent& intent,
                             std::string_view command_id);
bool is_exact_plan_receipt(const AgentRuntimeEnvelope& envelope, const RuntimePlanIntent& intent,
                           std::string_view command_id);
// Every member equal but `updatedAt`.
bool same_plan_intent(const RuntimePlanIntent& a, const RuntimePlanIntent& b);
bool plan_generation_has_intent(const std::map<std::string, RuntimePlanIntent>& intents, std::string_view lineage_key,
                                std::uint64_t generation);

// 409 AGENT_RUNTIME_COMMAND_REJECTED with the rejection's own members, for a rejection recorded now
// or found recorded.
fdn::http::Response command_rejected_reply(const AgentRuntimeEnvelope& envelope);
// The answer's receipt as replies repeat it: authority, command, operation, status, graph and its
// digest, the receipt with its digest and time.
void set_receipt_members(fdn::json::Value& reply, const AgentRuntimeEnvelope& envelope);

}  // namespace rediru::capability
