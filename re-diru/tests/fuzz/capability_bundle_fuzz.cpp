// libFuzzer target for the capability headers: the bundle header (base64url of a JSON bundle) and
// the signature header. The input's first byte picks what the rest is: the bundle's JSON (sent
// base64url-encoded, so the fuzzer works on the document), a raw bundle header, or a raw signature
// header. A bundle that reads keeps the canonical bytes of its document and reads back the same
// from its own written form; every refusal is the gate's 401 with its code and a text.
#include <cstdint>
#include <string>

#include "foundation/crypto.hpp"
#include "foundation/json.hpp"
#include "fuzz_checks.hpp"
#include "rovoze_capability/model/bundle.hpp"

using fuzz::require;
using namespace rediru::capability;

namespace {

void refused(const fdn::Error& error, std::string_view code) {
    fuzz::require_reason(error, "a capability header");
    require(error.status == 401 && error.code == code, "a header refusal is 401 with its code");
}

void bundle_header(const std::string& header) {
    auto decoded = decode_bundle_header(header);
    if (!decoded) return refused(decoded.error(), "CAPABILITY_BUNDLE_INVALID");
    require(decoded->canonical_bytes == fdn::json::canonical_bytes(decoded->document),
            "the signed bytes are the document's canonical bytes");
    const fdn::json::Value written = fdn::json::encode(decoded->bundle);
    auto again = decode_bundle_header(fdn::base64url_encode(fdn::json::to_compact(written)));
    require(again.has_value(), "a bundle's written form reads back");
    require(fdn::json::encode(again->bundle) == written, "a bundle's written form reads back the same");
    auto canonical = decode_bundle_header(fdn::base64url_encode(decoded->canonical_bytes));
    require(canonical.has_value() && canonical->canonical_bytes == decoded->canonical_bytes,
            "the canonical bytes are a fixed point");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto input = fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: bundle_header(fdn::base64url_encode(input)); break;
        case 1: {
            bundle_header(std::string(input));
            if (auto bytes = decode_unpadded_base64url(input)) {
                auto again = decode_unpadded_base64url(fdn::base64url_encode(*bytes));
                require(again.has_value() && *again == *bytes, "base64url bytes read back the same");
            } else {
                fuzz::require_reason(bytes.error(), "base64url");
            }
            break;
        }
        default: {
            auto signature = decode_signature_header(input);
            if (!signature) refused(signature.error(), "CAPABILITY_SIGNATURE_INVALID");
            else require(signature->size() == 64, "a signature is 64 bytes");
            break;
        }
    }
    return 0;
}
