#pragma once
// Answers of the local runtime as its facade gives them, for the fake facade to send: envelopes
// whose graph and receipt digests are computed here, from the published digest rules, so a test can
// check them against known vectors and the service's own computation against them.
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace rediru::testing {

// SHA-256 over the label, a zero byte and the value's canonical bytes; 64 lower-case hex digits.
std::string runtime_value_digest(std::string_view label, const fdn::json::Value& value);
std::string runtime_graph_digest_of(const fdn::json::Value& graph_or_null);

// Fills `graphDigest`, receipt.receiptDigest and the envelope's own `receiptDigest` from the
// envelope's members, as an honest runtime does.
fdn::json::Value sealed_envelope(fdn::json::Value envelope);

struct PlanAnswer {
    bool completed = true;            // false: the exact failed receipt
    std::string bundle = "hello";     // sent as standard padded base64
    std::optional<std::string> bundle_base64;  // sent instead when set
    std::optional<std::string> bundle_sha256;  // stated instead of the digest of `bundle` when set
    fdn::json::Value graph;           // null: none
    std::string status = "planned";
};

// The exact receipt of the plan command in `request_body` (the JSON the facade received).
fdn::json::Value plan_receipt(std::string_view request_body, const PlanAnswer& answer = {});

}  // namespace rediru::testing
