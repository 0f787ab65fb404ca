#pragma once
// The broker's own minimal HTTP/1.1 request reading: one request read from a connection, with its
// limits, time-outs and the Host check.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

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

inline constexpr std::size_t kBrokerRequestLimit = 65'536;
inline constexpr std::size_t kBrokerReadChunk = 4096;
inline constexpr std::chrono::milliseconds kBrokerReadTimeout{3000};
inline constexpr std::chrono::milliseconds kBrokerWriteTimeout{5000};
// A whole request, head and body, must have arrived within this of the connection's opening: each
// read waits at most kBrokerReadTimeout, but a client that sends a byte now and then would otherwise
// keep its connection (and what serves it) for as long as it likes.
inline constexpr std::chrono::seconds kBrokerRequestTime{10};

// Reads and parses one request from a connection: every refusal is a text the server answers with
// 400. `port` is the broker's own, for the Host check. Missing `deadline` counts as a read time-out;
// a readable `stop_fd` (when not -1) ends the reading at once ("Operation canceled").
fdn::Result<BrokerRequest> read_broker_request(int fd, std::uint16_t port,
                                               std::chrono::steady_clock::time_point deadline, int stop_fd = -1);

// The parsing steps alone, over the bytes read so far: none when more bytes are needed (and allowed).
struct ParsedHead {
    BrokerRequest request;  // without the body
    std::size_t body_start = 0;
    std::size_t content_length = 0;
};
std::optional<fdn::Result<ParsedHead>> parse_broker_head(std::string_view buffer);
// The body and the Host check of a request whose body has fully arrived.
fdn::Result<BrokerRequest> finish_broker_request(ParsedHead head, std::string_view buffer, std::uint16_t port);

}  // namespace lwcore
