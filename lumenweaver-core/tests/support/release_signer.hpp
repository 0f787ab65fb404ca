#pragma once
// The tests' own signer of shell releases: an Ed25519 key with an 8-byte key id, its public-key file
// as the shell carries it (base64 of the two-line file), and signature files of either algorithm.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lwcore::test {

class ReleaseSigner {
public:
    // A fresh key with a random key id.
    ReleaseSigner();
    // The key pair that the build made for its tests (none when the build was given a release key).
    static std::optional<ReleaseSigner> of_build();

    // Base64 of the public-key file.
    std::string public_key_base64() const;
    // The signature file of `package`: over its BLAKE2b-512 digest ("ED") or, with `prehashed` false,
    // over the package itself ("Ed").
    std::string sign(std::string_view package, std::string_view trusted_comment, bool prehashed = true) const;

    std::string key_id;  // 8 bytes
    std::string private_pem;
    std::string public_raw;  // 32 bytes
};

// Base64 of a public-key file holding `key_id` and `public_raw`.
std::string public_key_file_base64(std::string_view key_id, std::string_view public_raw);

}  // namespace lwcore::test
