/*
 * Hashes a label and its parts with SHA-256, a zero byte ahead of each part, and returns
 * lower-case hex; a JSON value is hashed as one part, its canonical bytes.
 */
#include "foundation/json_digest.hpp"

#include "foundation/crypto.hpp"

namespace fdn {

std::string domain_digest(std::string_view label, std::span<const std::string_view> parts) {
    static constexpr char kSeparator = '\0';
    Sha256 h;
    h.update(label);
    for (std::string_view part : parts) {
        h.update(std::string_view(&kSeparator, 1));
        h.update(part);
    }
    return hex_lower(h.finish());
}

std::string canonical_digest(std::string_view label, const json::Value& value) {
    std::string bytes = json::canonical_bytes(value);
    std::string_view part = bytes;
    return domain_digest(label, std::span<const std::string_view>(&part, 1));
}

}  // namespace fdn
