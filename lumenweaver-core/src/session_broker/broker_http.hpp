#pragma once
// The broker's own minimal HTTP/1.1: one request read from a connection with its limits, and one
// reply written in the fixed format (three fixed headers last, "connection: close").
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace lwcore {

using BrokerHeaders = std::vector<std::pair<std::string, std::string>>;

struct BrokerRequest {
    std::string method;
    std::string target;
    // Every header line in arrival order, trimmed, names as sent.
    BrokerHeaders headers;
    std::string body;
};

// The first header of that name (ASCII case ignored); later ones are never consulted.
std::optional<std::string_view> find_header(const BrokerHeaders& headers, std::string_view name);
std::optional<std::string_view> find_sec_fetch_site(const BrokerHeaders& headers);

struct BrokerReply {
    std::uint16_t status = 200;
    std::optional<fdn::json::Value> body;
    BrokerHeaders headers;  // written before the fixed ones, in order
};
// {"error": text}.
BrokerReply error_reply(std::uint16_t status, std::string_view text);

inline constexpr std::size_t kBrokerRequestLimit = 65'536;
inline constexpr std::size_t kBrokerReadChunk = 4096;
inline constexpr std::chrono::milliseconds kBrokerReadTimeout{3000};
inline constexpr std::chrono::milliseconds kBrokerWriteTimeout{5000};

// The whole reply as bytes.
std::string serialize_broker_reply(const BrokerReply& reply);
// Writes it to the connection; "response write failed: {}".
fdn::Result<void> write_broker_reply(int fd, const BrokerReply& reply);

// Reads and parses one request from a blocking connection: every refusal is a text the server
// answers with 400. `port` is the broker's own, for the Host check.
fdn::Result<BrokerRequest> read_broker_request(int fd, std::uint16_t port);

// The parsing steps alone, over bytes read so far: none when more bytes are needed (and allowed).
// Exposed for the fuzz target and the reader above.
struct ParsedHead {
    BrokerRequest request;  // without the body
    std::size_t body_start = 0;
    std::size_t content_length = 0;
};
std::optional<fdn::Result<ParsedHead>> parse_broker_head(std::string_view buffer);
// The Host check and the rest of a request whose body has fully arrived.
fdn::Result<BrokerRequest> finish_broker_request(ParsedHead head, std::string_view buffer, std::uint16_t port);

}  // namespace lwcore
