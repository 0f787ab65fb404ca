#pragma once
// The signatures of the shell's own releases: the signer's public key as the two-line key file the
// build carries ("untrusted comment: ..." and the base64 of "Ed", the 8-byte key id and the 32-byte
// Ed25519 key), and the four-line signature file that the release feed carries for each package (an
// untrusted comment, the base64 of the algorithm, key id and signature, the trusted comment, and the
// base64 of the global signature over signature and trusted comment). The algorithm "Ed" signs the
// package itself, "ED" its BLAKE2b-512 digest.
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace lwcore {

struct UpdaterPublicKey {
    std::string key_id;  // 8 bytes
    std::string key;     // 32 bytes, the raw Ed25519 key
};

// The key from the base64 of its key file. "updater public key is invalid: {why}".
fdn::Result<UpdaterPublicKey> parse_updater_public_key(std::string_view base64_key_file);

struct ReleaseSignature {
    bool prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the package
    std::string key_id;      // 8 bytes
    std::string signature;   // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
};

// The signature file's text. "update signature is malformed: {why}".
fdn::Result<ReleaseSignature> parse_release_signature(std::string_view file_text);

// What can be judged before the package arrives: the key id is the key's, the global signature
// verifies over signature and trusted comment, and the trusted comment carries the tab-separated
// field "version:{version}", so that an older signed package cannot pass for a newer release.
fdn::Result<void> check_release_signature(const UpdaterPublicKey& key, const ReleaseSignature& signature,
                                          std::string_view version);

// The package's own signature: `signed_bytes` is the package's BLAKE2b-512 digest for a prehashed
// signature, the whole package otherwise. "update signature does not match the package".
fdn::Result<void> verify_package_signature(const UpdaterPublicKey& key, const ReleaseSignature& signature,
                                           std::string_view signed_bytes);

}  // namespace lwcore
