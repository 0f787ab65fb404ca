// libFuzzer target for the session broker's request reader: the bytes arrive in chunks whose sizes
// come from the input, as from a client, and every outcome must keep the reader's bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session_broker/broker_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t chunk = 1 + data[0] % 64;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string buffer;
    std::size_t at = 0;
    for (;;) {
        auto head = lwcore::parse_broker_head(buffer);
        if (head) {
            if (!*head) return 0;
            const auto& parsed = **head;
            if (parsed.body_start > lwcore::kBrokerRequestLimit ||
                parsed.content_length > lwcore::kBrokerRequestLimit - parsed.body_start)
                std::abort();
            if (buffer.size() < parsed.body_start + parsed.content_length) {
                // The body as the client would send it: what the input has left, padded.
                buffer.append(bytes.substr(std::min(at, bytes.size())));
                buffer.resize(std::max(buffer.size(), parsed.body_start + parsed.content_length), 'x');
            }
            auto request = lwcore::finish_broker_request(**head, buffer, 3512);
            if (request) {
                if (request->body.size() != parsed.content_length) std::abort();
                (void)lwcore::find_sec_fetch_site(request->headers);
            }
            return 0;
        }
        if (at >= bytes.size()) return 0;
        buffer.append(bytes.substr(at, chunk));
        at += chunk;
    }
}
