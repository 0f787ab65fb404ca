#include "platform/environment.hpp"

#include <cstdlib>

namespace lwcore::platform {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80) { ++i; continue; }
        if ((b >> 5) == 0x6) { len = 2; cp = b & 0x1F; }
        else if ((b >> 4) == 0xE) { len = 3; cp = b & 0x0F; }
        else if ((b >> 3) == 0x1E) { len = 4; cp = b & 0x07; }
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 0x2) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not text.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

namespace {

std::optional<std::filesystem::path> home() {
    if (auto h = env_text("HOME")) return std::filesystem::path(*h);
    if (auto h = env_text("USERPROFILE")) return std::filesystem::path(*h);
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path; empty or relative values are ignored.
std::optional<std::filesystem::path> xdg(const char* name) {
    auto v = env_text(name);
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::ApplicationData:
        case KnownFolder::LocalApplicationData:
            if (auto d = xdg("XDG_DATA_HOME")) return d;
            if (auto h = home()) return *h / ".local" / "share";
            return std::nullopt;
        case KnownFolder::UserProfile:
            return home();
        case KnownFolder::Documents:
            if (auto d = xdg("XDG_DOCUMENTS_DIR")) return d;
            if (auto h = home()) return *h / "Documents";
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace lwcore::platform
