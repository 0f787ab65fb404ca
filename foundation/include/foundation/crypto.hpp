#pragma once
// Byte encodings, digests and randomness, all through OpenSSL 3. Byte strings travel as
// std::string / std::string_view holding raw bytes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace fdn {

// Incremental SHA-256, for digests over several parts without joining them.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::array<std::uint8_t, 32> finish();

private:
    void* ctx_;
};

// Incremental BLAKE2b with its full 64-byte output.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(std::string_view bytes);
    std::array<std::uint8_t, 64> finish();

private:
    void* ctx_;
};

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

std::string hex_lower(std::string_view bytes);
template <std::size_t N>
std::string hex_lower(const std::array<std::uint8_t, N>& a) {
    return hex_lower(std::string_view(reinterpret_cast<const char*>(a.data()), N));
}
// Accepts either case; fails on odd length or a non-hex character.
Result<std::string> hex_decode(std::string_view hex);

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);
// URL-safe alphabet; padding only when asked for. The decoder accepts input with or without padding.
std::string base64url_encode(std::string_view bytes, bool pad = false);
Result<std::string> base64url_decode(std::string_view text);

// Opens libcrypto, which the operations here that cannot fail need, when it is not open yet. Fails
// with "cannot load OpenSSL's libcrypto: <loader's text>", with status 503 when the process was short
// of descriptors (the next call tries again). A program that may be short of descriptors when it
// first needs one of those operations asks here first (re-diru at its start), so that the shortage
// never ends it.
Result<> crypto_ready();

// Cryptographically strong random bytes.
std::string random_bytes(std::size_t n);
// A random version-4 UUID, lower-case, with hyphens (8-4-4-4-12).
std::string uuid_v4();
// The same 32 lower-case hex digits without hyphens.
std::string uuid_v4_simple();

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. `aad` is authenticated, not encrypted.
inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;
// A fresh random nonce per call; the result is nonce || ciphertext || tag. Fails only for a key that
// is not 32 bytes or an OpenSSL failure.
Result<std::string> aes256gcm_seal(std::string_view key, std::string_view plaintext, std::string_view aad);
// The reverse of aes256gcm_seal; fails when the key, the associated data or any byte differ.
Result<std::string> aes256gcm_open(std::string_view key, std::string_view sealed, std::string_view aad);

// Ed25519 (RFC 8032). Keys travel as PEM text: public keys as SubjectPublicKeyInfo ("PUBLIC KEY"),
// private keys as PKCS#8 ("PRIVATE KEY"); raw public keys are the 32-byte point encoding and
// signatures are 64 bytes.
struct Ed25519KeyPair {
    std::string private_pem;
    std::string public_pem;
    std::string public_raw;  // 32 bytes
};

// A fresh key pair from the system's random source.
Result<Ed25519KeyPair> ed25519_generate();
// The 64-byte signature over `message`.
Result<std::string> ed25519_sign(std::string_view private_pem, std::string_view message);
// The raw 32-byte key inside a PEM SubjectPublicKeyInfo; fails when the text is no Ed25519 public key.
Result<std::string> ed25519_public_key_from_pem(std::string_view public_pem);
// Whether 32 bytes are the compressed encoding of a point on the Ed25519 curve (RFC 8032, 5.1.3):
// y below the field prime, and x recoverable with the given sign. OpenSSL accepts any 32 bytes as a
// raw key and only fails later at verification; this tells a malformed key apart from a bad signature.
bool ed25519_public_key_is_point(std::string_view public_raw);

// Whether `der` is one complete DER element with nothing after it (its content is not read).
// Failures: "ASN.1 error: <reason>", "ASN.1 error: indefinite length is not DER", "ASN.1 error:
// trailing data at DER byte <n>".
Result<> der_one_element(std::string_view der);
// The raw 32-byte key of a DER SubjectPublicKeyInfo in its one canonical encoding, holding an Ed25519
// key without parameters whose 32 bytes are a point of the curve. Failures carry only the detail:
// "ASN.1 error: ...", "unknown/unsupported algorithm OID: <oid>", "SPKI cryptographic key data
// malformed".
Result<std::string> ed25519_public_key_from_der(std::string_view der);

// Whether `signature` is a valid signature of `message` under the key. A key that cannot be read is
// an error; a signature that does not verify (of any length) is `false`.
Result<bool> ed25519_verify(std::string_view public_pem, std::string_view message, std::string_view signature);
Result<bool> ed25519_verify_raw(std::string_view public_raw, std::string_view message,
                                std::string_view signature);

}  // namespace fdn
