#include "foundation/text.hpp"

#include <cstdlib>
#include <cstring>

#include "foundation/utf8.hpp"

namespace fdn {

// Not Boost.Beast's iequals: in 1.81, once two texts have differed in case, it reads one byte past
// the end of both.
bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

std::string errno_text(int code) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not live in buf.
    return strerror_r(code, buf, sizeof buf);
}

std::string redact_secret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    constexpr std::string_view kRedacted = "[REDACTED]";
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kRedacted.size()))
        text.replace(at, secret.size(), kRedacted);
    return text;
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t leading_unicode_space(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const int n = utf8_sequence_length(text);
    char32_t cp = 0;
    if (n < 0) return 0;
    decode_utf8_scalar(text, cp);
    return is_unicode_space(cp) ? static_cast<std::size_t>(n) : 0;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
    while (const std::size_t n = leading_unicode_space(text)) text.remove_prefix(n);
    // From the back: white space is at most three bytes; step back over continuation bytes to the
    // start of the last sequence and take it only when it is whole and well formed.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::string_view last = text.substr(start);
        char32_t cp = 0;
        if (utf8_sequence_length(last) != static_cast<int>(last.size()) ||
            (decode_utf8_scalar(last, cp), !is_unicode_space(cp)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

std::string shown_text(std::string_view text) {
    std::string repaired = utf8_lossy(text);
    std::string out;
    out.reserve(repaired.size());
    for (char c : repaired) {
        if (c == '\0') out += "\\0";
        else out.push_back(c);
    }
    return out;
}

}  // namespace fdn
