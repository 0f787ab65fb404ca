#include "rovoze_capability/state/verification_key.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "foundation/crypto.hpp"
#include "foundation/libcrypto.hpp"

namespace rediru::capability {

namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";
constexpr std::string_view kHyphens = "-----";
constexpr std::string_view kPublicKeyLabel = "PUBLIC KEY";
constexpr std::string_view kEd25519Oid = "1.3.101.112";
constexpr std::size_t kLineWidth = 64;

fdn::Error pem_error(std::string_view text) { return fdn::Error("ASN.1 error: PEM error: " + std::string(text)); }
fdn::Error base64_error(std::string_view text) { return pem_error("PEM Base64 error: " + std::string(text)); }
fdn::Error malformed() { return fdn::Error("SPKI cryptographic key data malformed"); }

// The newest OpenSSL error's reason (the queue emptied), for a DER fault the decoder found.
fdn::Error der_error(std::string_view fallback) {
    const fdn::Libcrypto& lc = fdn::libcrypto_or_abort();
    const unsigned long code = lc.ERR_peek_last_error();
    const char* reason = code != 0 ? lc.ERR_reason_error_string(code) : nullptr;
    std::string text = reason ? reason : std::string(fallback);
    lc.ERR_clear_error();
    return fdn::Error("ASN.1 error: " + text);
}

// The length of the line ending at `pos`: a line feed, a carriage return and line feed, or a lone
// carriage return; 0 when none is there.
std::size_t line_ending_at(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return 0;
    if (s[pos] == '\n') return 1;
    if (s[pos] == '\r') return pos + 1 < s.size() && s[pos + 1] == '\n' ? 2 : 1;
    return 0;
}

// RFC 7468: printable characters but the hyphen, single hyphens or blanks allowed between them.
bool valid_label(std::string_view label) {
    auto label_char = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x21 && u <= 0x7e && c != '-';
    };
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label_char(label[i])) continue;
        const bool joins = (label[i] == '-' || label[i] == ' ') && i > 0 && i + 1 < label.size() &&
                           label_char(label[i - 1]) && label_char(label[i + 1]);
        if (!joins) return false;
    }
    return true;
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

struct PemDocument {
    std::string label;
    std::string der;
};

// The one block of a PEM document in the strict form: explanatory text before it, nothing after its
// END line but one line ending.
fdn::Result<PemDocument> read_pem(std::string_view text) {
    std::size_t begin = std::string_view::npos;
    for (std::size_t line = 0;;) {
        if (text.substr(line).starts_with(kBeginLine)) {
            begin = line;
            break;
        }
        const std::size_t lf = text.find('\n', line);
        if (lf == std::string_view::npos) break;
        line = lf + 1;
    }
    if (begin == std::string_view::npos || text.substr(0, begin).find('\0') != std::string_view::npos)
        return fdn::fail(pem_error("PEM preamble contains invalid data (NUL byte)"));

    const std::size_t label_at = begin + kBeginLine.size();
    std::size_t line_end = text.find_first_of("\r\n", label_at);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view begin_rest = text.substr(label_at, line_end - label_at);
    const std::string_view label = begin_rest.substr(0, begin_rest.size() - std::min(begin_rest.size(), kHyphens.size()));
    if (!begin_rest.ends_with(kHyphens) || !valid_label(label)) return fdn::fail(pem_error("PEM type label invalid"));
    const std::size_t body_at = line_end + line_ending_at(text, line_end);

    std::size_t end = text.size();
    if (end > body_at && text[end - 1] == '\n') --end;
    if (end > body_at && text[end - 1] == '\r') --end;
    if (end < body_at || !text.substr(body_at, end - body_at).ends_with(kHyphens))
        return fdn::fail(pem_error("PEM error in pre-encapsulation boundary"));

    const std::string_view region = text.substr(body_at, end - body_at);
    const std::size_t last_break = region.find_last_of("\r\n");
    const std::size_t end_line_at = last_break == std::string_view::npos ? 0 : last_break + 1;
    const std::string_view end_line = region.substr(end_line_at);
    if (!end_line.starts_with(kEndLine) || end_line.size() < kEndLine.size() + kHyphens.size() ||
        end_line.substr(kEndLine.size(), end_line.size() - kEndLine.size() - kHyphens.size()) != label)
        return fdn::fail(pem_error("PEM error in post-encapsulation boundary"));

    // Body lines, each ended by one line ending.
    const std::string_view body = region.substr(0, end_line_at);
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t brk = body.find_first_of("\r\n", at);
        lines.push_back(body.substr(at, brk - at));
        at = brk + line_ending_at(body, brk);
    }
    std::string joined;
    bool encoding_ok = true;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        for (char c : lines[l])
            if (!base64_char(c) && !(c == '=' && l + 1 == lines.size())) encoding_ok = false;
        joined += lines[l];
    }
    // Padding only at the very end, at most two characters.
    const std::size_t pad_at = joined.find('=');
    if (pad_at != std::string::npos &&
        (joined.size() - pad_at > 2 || joined.find_first_not_of('=', pad_at) != std::string::npos))
        encoding_ok = false;
    auto invalid_encoding = [&] {
        if (text.find(':') != std::string_view::npos) return pem_error("PEM headers disallowed by RFC7468");
        return base64_error("invalid Base64 encoding");
    };
    if (!encoding_ok) return fdn::fail(invalid_encoding());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if (lines[i].empty() || lines[i].size() > kLineWidth || (!last && lines[i].size() != kLineWidth))
            return fdn::fail(base64_error("invalid Base64 length"));
    }
    if (joined.empty() || joined.size() % 4 != 0) return fdn::fail(base64_error("invalid Base64 length"));
    auto der = fdn::base64_decode(joined);
    if (!der) return fdn::fail(invalid_encoding());  // bits set past the last byte
    return PemDocument{std::string(label), std::move(*der)};
}

// The bytes must be one complete DER element, nothing after it.
fdn::Result<> one_der_element(std::string_view der) {
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = start;
    long length = 0;
    int tag = 0;
    int cls = 0;
    const fdn::Libcrypto& lc = *TRY(fdn::libcrypto());
    const int info = lc.ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
    if (info & 0x80) return fdn::fail(der_error("invalid DER element"));
    if (info & 0x01) return fdn::fail(fdn::Error("ASN.1 error: indefinite length is not DER"));
    const auto element_end = static_cast<std::size_t>(p - start) + static_cast<std::size_t>(length);
    if (element_end != der.size())
        return fdn::fail(fdn::Error("ASN.1 error: trailing data at DER byte " + std::to_string(element_end)));
    return {};
}

struct PubkeyFree {
    void operator()(X509_PUBKEY* k) const { fdn::libcrypto_or_abort().X509_PUBKEY_free(k); }
};

fdn::Result<Ed25519PublicKey> read_spki(std::string_view der) {
    const fdn::Libcrypto& lc = *TRY(fdn::libcrypto());
    const auto* start = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* p = start;
    std::unique_ptr<X509_PUBKEY, PubkeyFree> spki(lc.d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!spki) return fdn::fail(der_error("invalid SubjectPublicKeyInfo"));
    if (p != start + der.size())
        return fdn::fail(fdn::Error("ASN.1 error: trailing data at DER byte " + std::to_string(p - start)));
    // The decoder also takes BER forms (long lengths, say); only the one DER encoding of what it read
    // is accepted.
    unsigned char* again = nullptr;
    const int again_len = lc.i2d_X509_PUBKEY(spki.get(), &again);
    const bool canonical = again_len == static_cast<int>(der.size()) && std::equal(start, start + der.size(), again);
    lc.CRYPTO_free(again, OPENSSL_FILE, OPENSSL_LINE);
    if (!canonical) return fdn::fail(fdn::Error("ASN.1 error: not the DER encoding of a SubjectPublicKeyInfo"));

    ASN1_OBJECT* algorithm = nullptr;
    const unsigned char* key = nullptr;
    int key_len = 0;
    X509_ALGOR* identifier = nullptr;
    if (lc.X509_PUBKEY_get0_param(&algorithm, &key, &key_len, &identifier, spki.get()) != 1)
        return fdn::fail(der_error("invalid SubjectPublicKeyInfo"));
    char oid[128];
    const int oid_len = lc.OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
    const std::string_view oid_text(oid, oid_len > 0 ? std::min<std::size_t>(oid_len, sizeof oid - 1) : 0);
    if (oid_text != kEd25519Oid) return fdn::fail(fdn::Error("unknown/unsupported algorithm OID: " + std::string(oid_text)));

    int parameters = V_ASN1_UNDEF;
    lc.X509_ALGOR_get0(nullptr, &parameters, nullptr, identifier);
    if (parameters != V_ASN1_UNDEF || key_len != 32) return fdn::fail(malformed());
    // The encoding is canonical, so the bit string is the last element: its unused-bits count is the
    // byte right before the key.
    if (der[der.size() - 33] != 0) return fdn::fail(malformed());
    std::string raw(reinterpret_cast<const char*>(key), 32);
    if (!fdn::ed25519_public_key_is_point(raw)) return fdn::fail(malformed());
    return Ed25519PublicKey{std::move(raw)};
}

}  // namespace

fdn::Result<Ed25519PublicKey> decode_ed25519_public_key_pem(std::string_view pem) {
    auto document = TRY(read_pem(pem));
    TRY(one_der_element(document.der));
    // The label counts only once the body is known to hold one whole element.
    if (document.label != kPublicKeyLabel)
        return fdn::fail(pem_error("unexpected PEM type label: expecting \"" + std::string(kPublicKeyLabel) + "\""));
    auto key = read_spki(document.der);
    fdn::libcrypto_or_abort().ERR_clear_error();
    return key;
}

}  // namespace rediru::capability
