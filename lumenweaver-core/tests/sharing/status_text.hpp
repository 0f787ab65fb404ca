#pragma once
// Texts of the sharing status tests: placeholders filled in, time stamps made comparable.
#include <regex>
#include <string>

namespace lwcore::test {

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Time stamps as "T".
inline std::string untimed(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
    return std::regex_replace(text, stamp, "T");
}

}  // namespace lwcore::test
