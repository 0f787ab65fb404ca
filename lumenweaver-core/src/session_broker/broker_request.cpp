/*
 * Turns the bytes of one connection into a parsed request or a refusal text. BrokerRequestReader
 * gathers the chunks in one buffer and tries the head again on each until its blank line has come;
 * from then on it keeps the parsed head and only compares sizes until the body is whole. The Host
 * check comes last, once the body is there. No socket or clock is touched here: arrival times and
 * errno values are handed in.
 */
#include "session_broker/broker_request.hpp"

#include <algorithm>
#include <limits>

#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "foundation/utf8.hpp"

namespace lwcore {

namespace {

// The length of the Unicode white space at `i`, 0 when none starts there.
std::size_t space_at(std::string_view s, std::size_t i) { return fdn::leading_unicode_space(s.substr(i)); }

std::vector<std::string_view> split_white(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        if (std::size_t n = space_at(line, i)) {
            i += n;
            continue;
        }
        std::size_t start = i;
        while (i < line.size() && space_at(line, i) == 0) ++i;
        tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

std::optional<std::size_t> content_length_of(std::string_view value) {
    std::string_view digits = value;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::size_t d = static_cast<std::size_t>(c - '0');
        // Tested before multiplying, so n cannot wrap: with n at 1844674407370955161 a next digit
        // of 5 gives exactly the 64-bit maximum and passes, while 6 is refused.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace

std::optional<std::string_view> find_header(const BrokerHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (fdn::iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::string_view> find_sec_fetch_site(const BrokerHeaders& headers) {
    return find_header(headers, "sec-fetch-site");
}

// An empty optional means "read on", while a held error ends the request. Only the head must be
// UTF-8; body bytes are not looked at.
std::optional<fdn::Result<ParsedHead>> parse_broker_head(std::string_view buffer) {
    if (buffer.size() > kBrokerRequestLimit) return fdn::Result<ParsedHead>(fdn::fail("request exceeds limit"));
    if (buffer.size() < 4) return std::nullopt;
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view head = buffer.substr(0, end);
    if (!fdn::is_valid_utf8(head)) return fdn::Result<ParsedHead>(fdn::fail("request headers are not UTF-8"));

    ParsedHead parsed;
    // The head was cut before its blank line, so its last line has no CRLF: npos marks that line
    // and ends the loop below. A request line alone thus parses with no headers.
    std::size_t line_end = head.find("\r\n");
    const auto tokens = split_white(head.substr(0, line_end));
    if (tokens.size() != 3 || tokens[2] != "HTTP/1.1") return fdn::Result<ParsedHead>(fdn::fail("only HTTP/1.1 is supported"));
    parsed.request.method = std::string(tokens[0]);
    parsed.request.target = std::string(tokens[1]);
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
        // The first colon splits, so the value of "Host: localhost:8080" keeps its port.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return fdn::Result<ParsedHead>(fdn::fail("malformed request header"));
        parsed.request.headers.emplace_back(std::string(fdn::trim_unicode_space(line.substr(0, colon))),
                                            std::string(fdn::trim_unicode_space(line.substr(colon + 1))));
    }
    if (auto length = find_header(parsed.request.headers, "content-length")) {
        auto n = content_length_of(fdn::trim_unicode_space(*length));
        if (!n) return fdn::Result<ParsedHead>(fdn::fail("invalid content-length"));
        parsed.content_length = *n;
    }
    parsed.body_start = end + 4;
    // Compared by subtraction because adding a huge content-length could wrap. With body_start at
    // 200, up to 65336 body bytes are allowed. The sum in add relies on this bound.
    if (parsed.content_length > kBrokerRequestLimit - std::min(parsed.body_start, kBrokerRequestLimit))
        return fdn::Result<ParsedHead>(fdn::fail("request body exceeds limit"));
    return fdn::Result<ParsedHead>(std::move(parsed));
}

fdn::Result<BrokerRequest> finish_broker_request(ParsedHead head, std::string_view buffer, std::uint16_t port) {
    // Bytes past the announced length are dropped.
    head.request.body = std::string(buffer.substr(head.body_start, head.content_length));
    const auto host = find_header(head.request.headers, "host");
    const std::string port_text = std::to_string(port);
    if (!host || (*host != "127.0.0.1:" + port_text && *host != "localhost:" + port_text))
        return fdn::fail("invalid Host header");
    return std::move(head.request);
}

BrokerRequestReader::BrokerRequestReader(std::uint16_t port, Clock::time_point opened)
    : port_(port), opened_(opened), last_bytes_(opened) {}

std::optional<fdn::Result<BrokerRequest>> BrokerRequestReader::add(std::string_view bytes, Clock::time_point now) {
    using Outcome = fdn::Result<BrokerRequest>;
    buffer_.append(bytes);
    last_bytes_ = now;
    if (buffer_.size() > kBrokerRequestLimit) return Outcome(fdn::fail("request exceeds limit"));
    if (!head_) {
        auto parsed = parse_broker_head(buffer_);
        if (!parsed) return std::nullopt;
        if (!*parsed) return Outcome(fdn::fail(std::move(*parsed).error()));
        head_ = std::move(**parsed);
    }
    if (buffer_.size() < head_->body_start + head_->content_length) return std::nullopt;
    // The stored head is moved out, so the reader must not be given more bytes after this.
    return finish_broker_request(std::move(*head_), buffer_, port_);
}

fdn::Error BrokerRequestReader::ended() const {
    return fdn::Error(head_ ? "request body ended early" : "request ended before headers");
}

fdn::Error BrokerRequestReader::failed(int error) const {
    const std::string cause = fdn::OsError::from_errno(error).described();
    return fdn::Error((head_ ? "request body read failed: " : "request read failed: ") + cause);
}

BrokerRequestReader::Clock::time_point BrokerRequestReader::deadline() const {
    // The earlier bound wins: last bytes 2 s after opening give 5 s, last bytes at 8 s give 10 s,
    // not 11.
    return std::min(opened_ + kBrokerRequestTime, last_bytes_ + kBrokerReadTimeout);
}

}  // namespace lwcore
