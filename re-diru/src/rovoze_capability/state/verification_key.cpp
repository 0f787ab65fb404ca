/*
 * Reads an Ed25519 public key out of a PEM text in stages. read_pem finds the block, matches its
 * BEGIN and END labels, checks the base64 layout and decodes it; decode_ed25519_public_key_pem
 * then checks the DER framing, the label and the key itself. The first check that fails decides
 * the error text, so changing the order of the checks changes what callers report.
 */
#include "rovoze_capability/state/verification_key.hpp"

#include <algorithm>
#include <vector>

#include "foundation/crypto.hpp"

namespace rediru::capability {

namespace {

constexpr std::string_view kBeginLine = "-----BEGIN ";
constexpr std::string_view kEndLine = "-----END ";
constexpr std::string_view kHyphens = "-----";
constexpr std::string_view kPublicKeyLabel = "PUBLIC KEY";
constexpr std::size_t kLineWidth = 64;

// The prefixes nest: a bad line length reads "ASN.1 error: PEM error: PEM Base64 error: invalid
// Base64 length".
fdn::Error pem_error(std::string_view text) { return fdn::Error("ASN.1 error: PEM error: " + std::string(text)); }
fdn::Error base64_error(std::string_view text) { return pem_error("PEM Base64 error: " + std::string(text)); }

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
    // `A-B` passes, while `-A`, `A-` and `A--B` fail because a joiner needs a label character on
    // both sides. An empty label passes here.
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
    // BEGIN counts only at the start of the text or right after a line feed; a lone carriage
    // return starts no new line in this search.
    for (std::size_t line = 0;;) {
        if (text.substr(line).starts_with(kBeginLine)) {
            begin = line;
            break;
        }
        const std::size_t lf = text.find('\n', line);
        if (lf == std::string_view::npos) break;
        line = lf + 1;
    }
    // A text without a BEGIN line gets the same error as one with a NUL byte before it.
    if (begin == std::string_view::npos || text.substr(0, begin).find('\0') != std::string_view::npos)
        return fdn::fail(pem_error("PEM preamble contains invalid data (NUL byte)"));

    const std::size_t label_at = begin + kBeginLine.size();
    std::size_t line_end = text.find_first_of("\r\n", label_at);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view begin_rest = text.substr(label_at, line_end - label_at);
    // The min keeps the subtraction from wrapping when fewer than five characters are left; the
    // ends_with test below then refuses the line.
    const std::string_view label = begin_rest.substr(0, begin_rest.size() - std::min(begin_rest.size(), kHyphens.size()));
    if (!begin_rest.ends_with(kHyphens) || !valid_label(label)) return fdn::fail(pem_error("PEM type label invalid"));
    const std::size_t body_at = line_end + line_ending_at(text, line_end);

    std::size_t end = text.size();
    // Line feed first, then carriage return, so exactly one ending of any of the three kinds is
    // removed. A second blank line stays and makes the hyphen test fail.
    if (end > body_at && text[end - 1] == '\n') --end;
    if (end > body_at && text[end - 1] == '\r') --end;
    if (end < body_at || !text.substr(body_at, end - body_at).ends_with(kHyphens))
        return fdn::fail(pem_error("PEM error in pre-encapsulation boundary"));

    const std::string_view region = text.substr(body_at, end - body_at);
    const std::size_t last_break = region.find_last_of("\r\n");
    const std::size_t end_line_at = last_break == std::string_view::npos ? 0 : last_break + 1;
    const std::string_view end_line = region.substr(end_line_at);
    // The size test must come before the subtraction, which would wrap on a short line. For
    // "PUBLIC KEY" the END line has 9 + 10 + 5 = 24 characters, and the middle 10 must equal the
    // BEGIN label.
    if (!end_line.starts_with(kEndLine) || end_line.size() < kEndLine.size() + kHyphens.size() ||
        end_line.substr(kEndLine.size(), end_line.size() - kEndLine.size() - kHyphens.size()) != label)
        return fdn::fail(pem_error("PEM error in post-encapsulation boundary"));

    // Body lines, each ended by one line ending.
    const std::string_view body = region.substr(0, end_line_at);
    std::vector<std::string_view> lines;
    // The body is empty or ends in a line break, so a break is always found and the position
    // always moves on. A blank line is kept as an empty entry and refused by the length check.
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t brk = body.find_first_of("\r\n", at);
        lines.push_back(body.substr(at, brk - at));
        at = brk + line_ending_at(body, brk);
    }
    std::string joined;
    bool encoding_ok = true;
    // Padding is let through only in the last line; its place and count are checked on the joined
    // text.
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
    // A colon anywhere in the text, even in the preamble, turns the encoding error into the one
    // about headers.
    auto invalid_encoding = [&] {
        if (text.find(':') != std::string_view::npos) return pem_error("PEM headers disallowed by RFC7468");
        return base64_error("invalid Base64 encoding");
    };
    if (!encoding_ok) return fdn::fail(invalid_encoding());
    // Every line but the last must be exactly 64 characters, and the last 1 to 64. A 44-byte key
    // structure encodes to 60 characters, so it fits in one line that counts as the last.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool last = i + 1 == lines.size();
        if (lines[i].empty() || lines[i].size() > kLineWidth || (!last && lines[i].size() != kLineWidth))
            return fdn::fail(base64_error("invalid Base64 length"));
    }
    // Full lines are multiples of 4, so only the last can break the rule. An END line right after
    // BEGIN leaves nothing joined and is refused here.
    if (joined.empty() || joined.size() % 4 != 0) return fdn::fail(base64_error("invalid Base64 length"));
    auto der = fdn::base64_decode(joined);
    if (!der) return fdn::fail(invalid_encoding());  // bits set past the last byte
    return PemDocument{std::string(label), std::move(*der)};
}

}  // namespace

// Decoding proves the form, not who owns the key. TRY returns the first failure unchanged to the
// caller.
fdn::Result<Ed25519PublicKey> decode_ed25519_public_key_pem(std::string_view pem) {
    auto document = TRY(read_pem(pem));
    TRY(fdn::der_one_element(document.der));
    // The label counts only once the body is known to hold one whole element.
    if (document.label != kPublicKeyLabel)
        return fdn::fail(pem_error("unexpected PEM type label: expecting \"" + std::string(kPublicKeyLabel) + "\""));
    return Ed25519PublicKey{TRY(fdn::ed25519_public_key_from_der(document.der))};
}

}  // namespace rediru::capability
