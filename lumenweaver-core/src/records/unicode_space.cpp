/*
 * Trims white space from UTF-8 text by decoding one code point at a time from each end, stopping
 * at the first that is malformed or not a space.
 */
#include "records/unicode_space.hpp"

#include <cstdint>

namespace lwcore {
namespace {

// U+200B, the zero width space, lies just past the 0x2000 range and is not trimmed.
bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at `i`; returns its length, or 0 for a byte that starts none.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: E3 80 80 starts with 1110, so three bytes, and 3,
    // 0, 0 combine to U+3000.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c >> 6) != 0x2) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    return len;
}

}  // namespace

std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::uint32_t cp = 0;
        std::size_t len = decode_at(text, begin, cp);
        if (len == 0 || !is_unicode_space(cp)) break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::uint32_t cp = 0;
        std::size_t len = decode_at(text, start, cp);
        // `start + len` falls short of `end` when stray continuation bytes follow a whole code
        // point, as in 20 80; trimming stops there.
        if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace lwcore
