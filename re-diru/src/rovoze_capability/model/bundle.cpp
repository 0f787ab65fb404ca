/*
 * Turns the two base64url capability headers into a bundle record and raw signature bytes, and
 * checks one against the other. decode_bundle_header keeps the canonical bytes of the parsed JSON
 * beside the record, and bundle_signature_valid verifies those bytes. Decoding does not check the
 * signature, so a caller needs both steps. The authority kind helpers serve the record tables,
 * which read and write that member through them.
 */
#include "rovoze_capability/model/bundle.hpp"

#include <array>
#include <utility>

#include "foundation/crypto.hpp"

namespace rediru::capability {

using fdn::json::Value;

namespace {

// Indexed by the enum's numeric value in both directions, so the order must match AuthorityKind:
// "lease-set" is found at index 2, which casts to LeaseSet.
constexpr std::array<std::string_view, 3> kAuthorityKindNames{"physical-lease", "mount-bootstrap", "lease-set"};

fdn::json::ParseResult<AuthorityKind> authority_kind_named(std::string_view word) {
    for (std::size_t i = 0; i < kAuthorityKindNames.size(); ++i)
        if (kAuthorityKindNames[i] == word) return static_cast<AuthorityKind>(i);
    return std::unexpected(fdn::json::Reader::data_error(
        "unknown variant `" + std::string(word) + "`, expected one of `physical-lease`, `mount-bootstrap`, `lease-set`"));
}

// Both "lease-set" and {"lease-set": null} give LeaseSet. In the map form an unknown key is
// reported before its value is looked at.
fdn::json::ParseResult<AuthorityKind> authority_kind_of(const Value& v) {
    if (v.is_string()) return authority_kind_named(v.as_string());
    if (v.is_object()) {
        const auto& members = v.as_object();
        if (members.size() != 1)
            return std::unexpected(fdn::json::Reader::data_error("invalid value: map, expected map with a single key"));
        const auto& [word, unit] = *members.begin();
        auto kind = authority_kind_named(word);
        if (kind && !unit.is_null()) return std::unexpected(fdn::json::type_error(unit, "unit"));
        return kind;
    }
    return std::unexpected(fdn::json::type_error(v, "string or map"));
}

}  // namespace

std::string_view authority_kind_name(AuthorityKind kind) { return kAuthorityKindNames[static_cast<std::size_t>(kind)]; }

// On failure `kind` keeps its earlier value. A conversion error is made without the reader, so it
// goes through r.locate before it is returned.
fdn::json::ParseResult<void> read_authority_kind(fdn::json::Reader& r, AuthorityKind& kind) {
    auto v = r.read_value();
    if (!v) return std::unexpected(std::move(v.error()));
    auto k = authority_kind_of(*v);
    if (!k) {
        r.locate(k.error());
        return std::unexpected(std::move(k.error()));
    }
    kind = *k;
    return {};
}

void write_authority_kind(fdn::json::Writer& w, const AuthorityKind& kind) { w.str(authority_kind_name(kind)); }

fdn::Result<std::string> decode_unpadded_base64url(std::string_view text) {
    // Four characters carry three bytes, and a rest of two or three carries one or two. A single
    // leftover character holds only 6 bits, less than a byte.
    if (text.size() % 4 == 1) return fdn::fail("invalid base64url length");
    // Refuses "=", "+", "/" and white space before the decoder runs. Empty text passes both
    // checks.
    for (unsigned char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return fdn::fail("invalid base64url character");
    }
    return fdn::base64url_decode(text);
}

fdn::Result<DecodedBundle> decode_bundle_header(std::string_view header_value) {
    constexpr const char* kCode = "CAPABILITY_BUNDLE_INVALID";
    auto bytes = decode_unpadded_base64url(header_value);
    if (!bytes) return fdn::fail("capability bundle is not valid base64url", 401, kCode);
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Bytes);
    if (!document) return fdn::fail("capability bundle is not valid JSON", 401, kCode);
    auto bundle = decode_authority_bundle(*document);
    if (!bundle)
        return fdn::fail(
            fdn::Error::context("capability bundle shape is invalid", std::move(bundle.error())).with_status(401, kCode));
    DecodedBundle out;
    // Must come before the next line, which moves the document away.
    out.canonical_bytes = fdn::json::canonical_bytes(*document);
    out.document = std::move(*document);
    out.bundle = std::move(*bundle);
    return out;
}

fdn::Result<std::string> decode_signature_header(std::string_view header_value) {
    constexpr const char* kCode = "CAPABILITY_SIGNATURE_INVALID";
    auto bytes = decode_unpadded_base64url(header_value);
    if (!bytes) return fdn::fail("capability signature is not valid base64url", 401, kCode);
    // 64 bytes correspond to 86 unpadded characters: 84 give 63 bytes and the last two give one
    // more.
    if (bytes->size() != 64) return fdn::fail("capability signature is not Ed25519", 401, kCode);
    return std::move(*bytes);
}

// Works on the bytes stored at decoding, so later changes to the record or document do not affect
// the result.
fdn::Result<bool> bundle_signature_valid(std::string_view public_key_pem, const DecodedBundle& bundle,
                                         std::string_view signature) {
    return fdn::ed25519_verify(public_key_pem, bundle.canonical_bytes, signature);
}

}  // namespace rediru::capability
