#include "support/release_signer.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/crypto.hpp"
#include "support/built_programs.hpp"

namespace lwcore::test {

namespace {

std::string ok_or_abort(fdn::Result<std::string> r) {
    if (!r) {
        std::fprintf(stderr, "release signer: %s\n", r.error().text.c_str());
        std::abort();
    }
    return std::move(*r);
}

std::string key_id_hex(std::string_view id) {
    std::string text = fdn::hex_lower(std::string(id.rbegin(), id.rend()));
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string public_key_file_base64(std::string_view key_id, std::string_view public_raw) {
    const std::string file = "untrusted comment: minisign public key " + key_id_hex(key_id) + "\n" +
                             fdn::base64_encode("Ed" + std::string(key_id) + std::string(public_raw)) + "\n";
    return fdn::base64_encode(file);
}

ReleaseSigner::ReleaseSigner() {
    auto pair = fdn::ed25519_generate();
    if (!pair) ok_or_abort(fdn::fail(pair.error().text));
    private_pem = pair->private_pem;
    public_raw = pair->public_raw;
    key_id = fdn::random_bytes(8);
}

std::optional<ReleaseSigner> ReleaseSigner::of_build() {
    const auto key_dir = updater_build_key_dir();
    if (!key_dir) return std::nullopt;
    const std::filesystem::path& dir = *key_dir;
    auto pem = read_text(dir / "updater-key.pem");
    auto pub = read_text(dir / "updater-key.pub.b64");
    if (!pem || !pub) return std::nullopt;
    auto file = fdn::base64_decode(*pub);
    if (!file) return std::nullopt;
    const auto line = file->find('\n');
    auto raw = fdn::base64_decode(file->substr(line + 1, file->find('\n', line + 1) - line - 1));
    if (!raw || raw->size() != 42) return std::nullopt;
    ReleaseSigner signer;
    signer.private_pem = *pem;
    signer.key_id = raw->substr(2, 8);
    signer.public_raw = raw->substr(10);
    return signer;
}

std::string ReleaseSigner::public_key_base64() const { return public_key_file_base64(key_id, public_raw); }

std::string ReleaseSigner::sign(std::string_view package, std::string_view trusted_comment, bool prehashed) const {
    std::string message(package);
    if (prehashed) {
        fdn::Blake2b512 digest;
        digest.update(package);
        const auto d = digest.finish();
        message.assign(reinterpret_cast<const char*>(d.data()), d.size());
    }
    const std::string signature = ok_or_abort(fdn::ed25519_sign(private_pem, message));
    const std::string global = ok_or_abort(fdn::ed25519_sign(private_pem, signature + std::string(trusted_comment)));
    return "untrusted comment: signature from the tests' signer\n" +
           fdn::base64_encode(std::string(prehashed ? "ED" : "Ed") + key_id + signature) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + fdn::base64_encode(global) + "\n";
}

}  // namespace lwcore::test
