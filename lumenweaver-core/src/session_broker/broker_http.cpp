/*
 * Builds a broker reply as one byte string and pushes it through a connected socket. The string is
 * finished before the first byte goes out, so content-length is counted from the very text that
 * follows the headers. Closing the descriptor is left to the caller.
 */
#include "session_broker/broker_http.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "foundation/fs.hpp"

namespace lwcore {

namespace {

std::string_view reason(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 503: return "Service Unavailable";
        default: return "Error";
    }
}

}  // namespace

BrokerReply error_reply(std::uint16_t status, std::string_view text) {
    return BrokerReply{status, fdn::json::Value::ordered_object().set("error", text), {}};
}

std::string serialize_broker_reply(const BrokerReply& reply) {
    const std::string body = reply.body ? fdn::json::to_compact(*reply.body) : std::string();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    // A reply without a body carries no content-type but still states content-length: 0, as the
    // body text is then empty.
    if (reply.body) out += "content-type: application/json\r\n";
    out += "content-length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "cache-control: no-store\r\nx-content-type-options: nosniff\r\nconnection: close\r\n\r\n";
    out += body;
    return out;
}

fdn::Result<void> write_broker_reply(int fd, const BrokerReply& reply) {
    const std::string bytes = serialize_broker_reply(reply);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        // Never a SIGPIPE for a peer that went away.
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A send time-out set on the socket arrives here as EAGAIN and ends the write with part of
        // the reply possibly sent. A return of 0 sets no errno, so EPIPE stands in for it.
        if (n <= 0) {
            const int err = n < 0 ? errno : EPIPE;
            return fdn::fail("response write failed: " + fdn::OsError::from_errno(err).described());
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace lwcore
