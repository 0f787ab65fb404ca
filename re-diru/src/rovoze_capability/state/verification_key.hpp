#pragma once
// The Ed25519 key that every signed capability bundle must verify under, read from a PEM file.
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace rediru::capability {

struct Ed25519PublicKey {
    std::string raw;  // 32 bytes: a point of the curve in its compressed form
    friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;
};

// The key inside a PEM document of the strict RFC 7468 form ("PUBLIC KEY" label, 64-character base64
// lines, nothing after the END line but one line ending) holding a DER SubjectPublicKeyInfo of an
// Ed25519 key without parameters, whose 32 bytes are a point of the curve. Failures carry only the
// detail ("ASN.1 error: PEM error: ...", "unknown/unsupported algorithm OID: ...", "SPKI cryptographic
// key data malformed"); the caller puts its own words in front.
fdn::Result<Ed25519PublicKey> decode_ed25519_public_key_pem(std::string_view pem);

}  // namespace rediru::capability
