#pragma once
// Terminal receipts: the close of a pending receipt with its reply's outcome, the receipt headers of
// a live reply, and the rebuilt reply of a repeated request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/http_server.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "service_core/clock.hpp"

namespace rediru::capability {

// A stored body copy is kept up to this many bytes; a longer reply cannot be replayed.
inline constexpr std::size_t kDurableReplayBound = 2'097'152;

// The receipt under `idempotency_key` closed with the reply and written; a copy of it, or the
// refusal (500 CAPABILITY_RECEIPT_MISSING, CAPABILITY_RECEIPT_PERSIST_FAILED) with the state as before.
fdn::http::Task<fdn::Result<CapabilityReceipt>> close_terminal_receipt(const CapabilityAuthority& authority,
                                                                       const Clock& clock,
                                                                       const std::string& idempotency_key,
                                                                       std::uint16_t status, std::string_view body,
                                                                       std::optional<std::string> content_type,
                                                                       std::string outcome);

// The receipt's body copy: valid UTF-8 unchanged, each invalid sequence as U+FFFD.
std::string replay_body_copy(std::string_view body);
// The ten-member evidence object's digest, from the receipt's closed members.
std::string evidence_digest(const CapabilityReceipt& receipt);
// The base64url (unpadded) compact JSON of the twenty-member evidence object.
std::string capability_evidence_header(const CapabilityReceipt& receipt, bool replay);
void set_receipt_headers(fdn::http::Headers& headers, const CapabilityReceipt& receipt);
// The stored reply of a terminal receipt, marked as a replay, or its refusal (409
// CAPABILITY_REPLAY_BODY_UNAVAILABLE, 500 CAPABILITY_REPLAY_FAILED).
fdn::Result<fdn::http::Response> replay_terminal_response(const CapabilityReceipt& receipt);

}  // namespace rediru::capability
