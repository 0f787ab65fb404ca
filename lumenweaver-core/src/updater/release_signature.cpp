/*
 * Reads the signer's public key and a release's signature file, then judges a release in two
 * stages. Both parsers go through their text line by line, cut the decoded bytes at fixed offsets
 * and stop at the first part that is wrong. check_release_signature needs only the two parsed
 * records and a version, so it can run before a download; verify_package_signature needs the
 * package's bytes or digest. A caller needs both stages, since the first says nothing about the
 * package's content.
 */
#include "updater/release_signature.hpp"

#include <string>

#include "foundation/crypto.hpp"

namespace lwcore {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The next line of `text` without its line feed (and a carriage return before it); `text` moves on.
std::string_view next_line(std::string_view& text) {
    // Text that has run out gives an empty line, so a file cut short fails in the parsers at its
    // first missing part.
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string key_id_text(std::string_view id) {
    // Shown as the signer's tools show it: the little-endian number in upper-case hexadecimal.
    std::string text = fdn::hex_lower(std::string(id.rbegin(), id.rend()));
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// An error means that the key itself cannot be used; false means that the signature does not fit
// the message.
fdn::Result<bool> verifies(const UpdaterPublicKey& key, std::string_view message, std::string_view signature) {
    auto ok = fdn::ed25519_verify_raw(key.key, message, signature);
    if (!ok) return fdn::fail(fdn::Error::context("updater public key is invalid", ok.error()));
    return *ok;
}

}  // namespace

fdn::Result<UpdaterPublicKey> parse_updater_public_key(std::string_view base64_key_file) {
    auto fail = [](std::string_view why) { return fdn::fail("updater public key is invalid: " + std::string(why)); };
    auto file = fdn::base64_decode(base64_key_file);
    if (!file) return fail("not base64");
    std::string_view rest = *file;
    if (!next_line(rest).starts_with(kUntrusted)) return fail("no comment line");
    auto raw = fdn::base64_decode(next_line(rest));
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which keeps the cuts at 2 and 10
    // within range.
    if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return fail("no Ed25519 key line");
    if (!fdn::ed25519_public_key_is_point(raw->substr(10))) return fail("not a point of the curve");
    return UpdaterPublicKey{raw->substr(2, 8), raw->substr(10)};
}

fdn::Result<ReleaseSignature> parse_release_signature(std::string_view file_text) {
    auto fail = [](std::string_view why) { return fdn::fail("update signature is malformed: " + std::string(why)); };
    std::string_view rest = file_text;
    if (!next_line(rest).starts_with(kUntrusted)) return fail("no untrusted comment");
    auto sig = fdn::base64_decode(next_line(rest));
    if (!sig || sig->size() != 74) return fail("no signature line");
    const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail("unknown algorithm");
    const std::string_view trusted = next_line(rest);
    if (!trusted.starts_with(kTrusted)) return fail("no trusted comment");
    auto global = fdn::base64_decode(next_line(rest));
    if (!global || global->size() != 64) return fail("no global signature");
    // Empty lines at the end are accepted, a line with content is not.
    while (!rest.empty())
        if (!next_line(rest).empty()) return fail("text after the global signature");
    return ReleaseSignature{algorithm == "ED", sig->substr(2, 8), sig->substr(10),
                            std::string(trusted.substr(kTrusted.size())), std::move(*global)};
}

fdn::Result<void> check_release_signature(const UpdaterPublicKey& key, const ReleaseSignature& signature,
                                          std::string_view version) {
    if (signature.key_id != key.key_id)
        return fdn::fail("update signature is from another key (key id " + key_id_text(signature.key_id) + ", expected " +
                         key_id_text(key.key_id) + ")");
    // The trusted comment is signed without its prefix, just as the parser stored it. Its fields
    // count only once this check has passed.
    if (!TRY(verifies(key, signature.signature + signature.trusted_comment, signature.global_signature)))
        return fdn::fail("update signature's trusted comment does not verify");
    const std::string wanted = "version:" + std::string(version);
    std::string_view fields = signature.trusted_comment;
    // Whole fields are compared. With the fields timestamp:5 and version:1.2.30, the wanted
    // version:1.2.3 matches neither, and the loop ends at the last field.
    for (;;) {
        const auto tab = fields.find('\t');
        if (fields.substr(0, tab) == wanted) return {};
        if (tab == std::string_view::npos) break;
        fields.remove_prefix(tab + 1);
    }
    return fdn::fail("update signature is not for version " + std::string(version) + " (trusted comment \"" +
                     signature.trusted_comment + "\")");
}

// signature.prehashed is not looked at here: the caller chooses the bytes by it, and a wrong
// choice shows up as a mismatch.
fdn::Result<void> verify_package_signature(const UpdaterPublicKey& key, const ReleaseSignature& signature,
                                           std::string_view signed_bytes) {
    if (!TRY(verifies(key, signed_bytes, signature.signature)))
        return fdn::fail("update signature does not match the package");
    return {};
}

}  // namespace lwcore
