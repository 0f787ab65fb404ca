// libFuzzer target for the capability authority's state file reader. A state that reads is written
// and read back equal, and its bytes are a fixed point; a refusal carries a message and a position.
#include <cstdint>
#include <string>

#include "fuzz_checks.hpp"
#include "rovoze_capability/state/persisted_state.hpp"

using fuzz::require;
using namespace rediru::capability;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::text_of(data, size);
    auto state = deserialize_authority_state(text);
    if (!state) {
        require(!state.error().message.empty() && !state.error().text().empty(), "a refused state says why");
        require(state.error().line == 0 || state.error().column <= text.size() + 1, "a refused state's position lies in it");
        return 0;
    }
    const std::string written = serialize_authority_state(*state);
    auto again = deserialize_authority_state(written);
    require(again.has_value(), "a written state reads back");
    require(*again == *state, "a written state reads back equal");
    require(serialize_authority_state(*again) == written, "a written state is a fixed point");
    return 0;
}
