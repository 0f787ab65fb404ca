// libFuzzer target for the agent-runtime envelope readers: a facade's reply (bytes), the envelope
// a command tombstone keeps (text) and a run node's detail. The input's first byte picks the
// reader. What reads is written in its stored form and read back the same; what does not carries
// a message and a position inside the input.
#include <cstdint>
#include <string>

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"
#include "rovoze_capability/model/agent_runtime.hpp"

using fuzz::require;
using namespace rediru::capability;

namespace {

void refused(const fdn::json::ParseError& error, std::string_view input) {
    require(!error.message.empty(), "a reader's refusal has a message");
    require(error.line == 0 || error.column <= input.size() + 1, "a refusal's position lies in the input");
    require(!error.text().empty(), "a reader's refusal has a text");
}

std::string stored(const AgentRuntimeEnvelope& envelope) {
    fdn::json::Writer w(fdn::json::Writer::Style::Compact);
    serialize_stored_runtime_envelope(w, envelope);
    return w.take();
}

void envelope(const fdn::json::ParseResult<AgentRuntimeEnvelope>& read, std::string_view input) {
    if (!read) return refused(read.error(), input);
    const std::string written = stored(*read);
    auto again = decode_stored_runtime_envelope(written);
    require(again.has_value(), "a stored envelope reads back");
    require(stored(*again) == written, "a stored envelope reads back the same");
    auto reply = decode_agent_runtime_envelope(written);
    require(reply.has_value() && stored(*reply) == written, "a stored envelope reads as a reply");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto input = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: envelope(decode_agent_runtime_envelope(input), input); break;
        // The state file is read as text only once it is known to be UTF-8.
        case 1:
            if (fdn::is_valid_utf8(input)) envelope(decode_stored_runtime_envelope(input), input);
            break;
        default: {
            auto detail = decode_stored_node_detail(input);
            if (!detail) return refused(detail.error(), input), 0;
            const fdn::json::Value written = encode_run_node(*detail);
            auto again = decode_stored_node_detail(fdn::json::to_compact(written));
            require(again.has_value(), "a node detail's written form reads back");
            require(encode_run_node(*again) == written, "a node detail's written form reads back the same");
            require(node_detail_digest(*again) == node_detail_digest(*detail), "equal details have one digest");
            break;
        }
    }
    return 0;
}
