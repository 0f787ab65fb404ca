/*
 * Scans UTF-8 text one code point at a time for control characters and Unicode white space. Both
 * public scans hand a predicate to any_code_point, which steps by the length code_point_at reports
 * and stops at the first match. Empty text matches nothing.
 */
#include "rovoze_capability/model/runtime_text.hpp"

#include <cstddef>

namespace rediru::capability {

namespace {

// The lead byte's high bits choose the length, provided that many bytes remain. C2 85 gives (2 <<
// 6) | 5 = 0x85, a control character.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
        length = 2;
        return ((c & 0x1F) << 6) | cont(1);
    }
    if ((c & 0xF0) == 0xE0 && i + 2 < s.size()) {
        length = 3;
        return ((c & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    if ((c & 0xF8) == 0xF0 && i + 3 < s.size()) {
        length = 4;
        return ((c & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    }
    // Reached by a stray continuation byte or a sequence cut short by the end of the text; the
    // byte's own value is the result.
    length = 1;
    return c;
}

template <class F>
bool any_code_point(std::string_view s, F pred) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        if (pred(code_point_at(s, i, len))) return true;
        i += len;
    }
    return false;
}

}  // namespace

bool is_control_code_point(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) { return any_code_point(text, is_control_code_point); }

bool has_unicode_white_space(std::string_view text) { return any_code_point(text, fdn::is_unicode_space); }

}  // namespace rediru::capability
