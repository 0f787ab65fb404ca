// Text routines of the handler support readers: UTF-8 repair, the line rule and its users, paths.
#include <system_error>

#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

// Counts scalar values but cuts by bytes, so a character is not split: for "aéb" and 2, pos goes
// 0, 1, 3 and the result is the three bytes of "aé".
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
        char32_t cp;
        pos += fdn::decode_utf8_scalar(text.substr(pos), cp);
    }
    return text.substr(0, std::min(pos, text.size()));
}

std::optional<std::string> next_text_line(std::string_view& rest) {
    // Text ending in LF leaves `rest` empty, so "a\n" gives one line and "a\n\n" gives "a" and "".
    if (rest.empty()) return std::nullopt;
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) {
        std::string line(rest);
        rest = {};
        return line;
    }
    std::string_view line = rest.substr(0, lf);
    // Only one CR goes: "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moves `rest` only; `line` still views the same characters.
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
            // The remainder is added even when empty, so "a/" gives "a" and "", and empty text
            // gives one empty piece.
            pieces.push_back(text);
            return pieces;
        }
        pieces.push_back(text.substr(0, slash));
        text.remove_prefix(slash + 1);
    }
}

// An absolute `a` or `b` replaces what stands before it, by the rule of the path "/" operator.
fs::path join_path3(const fs::path& base, const fs::path& a, const fs::path& b) { return base / a / b; }

bool path_exists(const fs::path& path) {
    std::error_code ec;
    (void)fs::status(path, ec);
    // A missing target, a dangling link or a folder that may not be searched sets `ec`, so each
    // reads as false.
    return !ec;
}

std::string path_text(const fs::path& path) { return fdn::utf8_lossy(path.native()); }

Value json_string_value(std::string_view text) { return Value(std::string(text)); }

}  // namespace rediru
