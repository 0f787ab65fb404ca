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

// Cryptographically strong random bytes.
std::string random_bytes(std::size_t n);
// A random version-4 UUID, lower-case, with hyphens (8-4-4-4-12).
std::string uuid_v4();
// The same 32 lower-case hex digits without hyphens.
std::string uuid_v4_simple();

}  // namespace fdn
