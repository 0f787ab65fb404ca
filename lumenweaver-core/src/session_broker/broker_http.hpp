#pragma once
// The broker's replies, in the one fixed format (three fixed headers last, "connection: close").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "session_broker/broker_request.hpp"

namespace lwcore {

struct BrokerReply {
    std::uint16_t status = 200;
    std::optional<fdn::json::Value> body;
    BrokerHeaders headers;  // written before the fixed ones, in order
};
// {"error": text}.
BrokerReply error_reply(std::uint16_t status, std::string_view text);

// The whole reply as bytes.
std::string serialize_broker_reply(const BrokerReply& reply);
// Writes it to the connection; "response write failed: {}".
fdn::Result<void> write_broker_reply(int fd, const BrokerReply& reply);

}  // namespace lwcore
