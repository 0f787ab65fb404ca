// UTF-8 checking, repair and decoding: the one set of rules every reader of outside text uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fdn {

// Length (1..4) of the well-formed UTF-8 sequence at the start of `s` (which must not be empty), or
// the negative length (-1..-3) of its maximal invalid subpart, the bytes one U+FFFD replaces.
inline int utf8_sequence_length(std::string_view s) noexcept {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) { need = 2; lo = 0xA0; }         // overlong below
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) { need = 2; hi = 0x9F; }         // surrogates above
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) { need = 3; lo = 0x90; }         // overlong below
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) { need = 3; hi = 0x8F; }         // above U+10FFFF
    else return -1;
    for (int k = 1; k <= need; ++k) {
        if (static_cast<std::size_t>(k) >= s.size()) return -k;
        unsigned char x = b(static_cast<std::size_t>(k));
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (x < l || x > h) return -k;
    }
    return need + 1;
}

inline bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size();) {
        int n = utf8_sequence_length(s.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// Invalid UTF-8 sequences replaced by U+FFFD (one per maximal invalid subpart).
inline std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        int n = utf8_sequence_length(bytes.substr(i));
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

// The first `count` characters of `text`: Unicode scalar values, each maximal invalid subpart counting
// as one (the one U+FFFD utf8_lossy would put in its place).
inline std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t chars = 0; at < text.size() && chars < count; ++chars) {
        const int n = utf8_sequence_length(text.substr(at));
        at += static_cast<std::size_t>(n > 0 ? n : -n);
    }
    return std::string(text.substr(0, at));
}

// Decodes the scalar value of the well-formed sequence at the start of `s` (checked by the caller
// with utf8_sequence_length); returns the sequence's length.
inline std::size_t decode_utf8_scalar(std::string_view s, char32_t& cp) noexcept {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) { cp = c; return 1; }
    if (c < 0xE0) { cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu); return 2; }
    if (c < 0xF0) { cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); return 3; }
    cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    return 4;
}

}  // namespace fdn
