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

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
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
