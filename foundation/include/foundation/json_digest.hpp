#pragma once
// Domain digests: SHA-256 over a label and a list of parts, each part preceded by one 0x00 byte,
// written as 64 lower-case hexadecimal characters. JSON parts are canonical bytes (json.hpp's
// canonical_bytes: compact text, objects in byte order of names).
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "foundation/json.hpp"

namespace fdn {

// The parts are hashed where they lie; they are never joined into one buffer.
std::string domain_digest(std::string_view label, std::span<const std::string_view> parts);
inline std::string domain_digest(std::string_view label, std::initializer_list<std::string_view> parts) {
    return domain_digest(label, std::span<const std::string_view>(parts.begin(), parts.size()));
}

// domain_digest(label, {canonical bytes of value}).
std::string canonical_digest(std::string_view label, const json::Value& value);

}  // namespace fdn
