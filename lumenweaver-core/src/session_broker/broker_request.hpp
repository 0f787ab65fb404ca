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

// The parsing steps alone, over the bytes read so far: none when more bytes are needed (and allowed).
struct ParsedHead {
    BrokerRequest request;  // without the body
    std::size_t body_start = 0;
    std::size_t content_length = 0;
};
std::optional<fdn::Result<ParsedHead>> parse_broker_head(std::string_view buffer);
// The body and the Host check of a request whose body has fully arrived.
fdn::Result<BrokerRequest> finish_broker_request(ParsedHead head, std::string_view buffer, std::uint16_t port);

// One request read as its bytes arrive: every refusal is a text the server answers with 400. A
// connection that sends nothing for kBrokerReadTimeout, or whose request is not whole within
// kBrokerRequestTime of its opening, is cut as a read time-out.
class BrokerRequestReader {
public:
    using Clock = std::chrono::steady_clock;
    // `port` is the broker's own, for the Host check.
    BrokerRequestReader(std::uint16_t port, Clock::time_point opened);

    // Adds bytes that arrived at `now`: the request once it is whole, a refusal, or none while more
    // bytes are needed (and allowed).
    std::optional<fdn::Result<BrokerRequest>> add(std::string_view bytes, Clock::time_point now);
    // The refusal for the end of the stream at this point.
    fdn::Error ended() const;
    // The refusal for a read that failed with that errno (ETIMEDOUT once the deadline has passed).
    fdn::Error failed(int error) const;
    // When the reading is cut for time.
    Clock::time_point deadline() const;

private:
    std::uint16_t port_;
    Clock::time_point opened_;
    Clock::time_point last_bytes_;
    std::string buffer_;
    std::optional<ParsedHead> head_;
};

}  // namespace lwcore
