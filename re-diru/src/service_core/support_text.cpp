// Text routines of the handler support readers: UTF-8 repair, the line rule and its users, paths.
#include <system_error>

#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
        char32_t cp;
        pos += fdn::decode_utf8_scalar(text.substr(pos), cp);
    }
    return text.substr(0, std::min(pos, text.size()));
}

std::string_view trim_white_space(std::string_view text) {
    // Only valid UTF-8 reaches here in practice; an invalid byte is simply not white space.
    while (!text.empty()) {
        int n = fdn::utf8_sequence_length(text);
        char32_t cp = 0;
        if (n < 0 || (fdn::decode_utf8_scalar(text, cp), !is_white_space(cp))) break;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::string_view last = text.substr(start);
        char32_t cp = 0;
        if (fdn::utf8_sequence_length(last) != static_cast<int>(last.size()) ||
            (fdn::decode_utf8_scalar(last, cp), !is_white_space(cp)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

std::optional<std::string> next_text_line(std::string_view& rest) {
    if (rest.empty()) return std::nullopt;
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        std::string line(rest);
        rest = {};
        return line;
    }
    std::string_view line = rest.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return std::string(line);
}

std::vector<std::string> collect_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (auto line = next_text_line(text)) lines.push_back(std::move(*line));
    return lines;
}

std::vector<std::string_view> collect_lines_b(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        auto slash = text.find('/');
        if (slash == std::string_view::npos) {
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, slash));
        text.remove_prefix(slash + 1);
    }
}

fs::path join_path3(const fs::path& base, const fs::path& a, const fs::path& b) { return base / a / b; }

bool path_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    return !ec;
}

std::string path_text(const fs::path& path) { return fdn::utf8_lossy(path.native()); }

Value json_string_value(std::string_view text) { return Value(std::string(text)); }

}  // namespace rediru
