#include "rovoze_capability/model/permission_ceiling.hpp"

#include <algorithm>

#include "rovoze_capability/model/digests.hpp"

namespace rediru::capability {

namespace {

// Decodes the code point that starts at `i` (the text is valid UTF-8 when it reaches us; a stray
// byte is taken as itself so the scan always advances).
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
    length = 1;
    return c;
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_unicode(std::string_view s) {
    // Leading white space.
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t len = 1;
        if (!is_unicode_white_space(code_point_at(s, begin, len))) break;
        begin += len;
    }
    // Trailing white space: walk forward remembering where the last non-space code point ends.
    std::size_t end = begin;
    for (std::size_t i = begin; i < s.size();) {
        std::size_t len = 1;
        char32_t c = code_point_at(s, i, len);
        i += len;
        if (!is_unicode_white_space(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

}  // namespace

fdn::Result<std::vector<std::string>> normalize_ceiling_list(const std::vector<std::string>& list,
                                                             std::string_view member) {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& entry : list) {
        std::string_view t = trim_unicode(entry);
        bool bad = t.empty() || t.size() > 512;
        for (std::size_t i = 0; !bad && i < t.size();) {
            std::size_t len = 1;
            if (is_control(code_point_at(t, i, len))) bad = true;
            i += len;
        }
        if (bad)
            return fdn::fail("permissionCeiling." + std::string(member) + " contains an invalid value", 400,
                             "AGENT_RUNTIME_PERMISSION_INVALID");
        out.emplace_back(t);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

fdn::Result<RuntimePermissionCeiling> normalize_permission_ceiling(const RuntimePermissionCeiling& c) {
    RuntimePermissionCeiling out;
    out.tools = TRY(normalize_ceiling_list(c.tools, "tools"));
    out.network = TRY(normalize_ceiling_list(c.network, "network"));
    out.workspace = TRY(normalize_ceiling_list(c.workspace, "workspace"));
    out.secrets = TRY(normalize_ceiling_list(c.secrets, "secrets"));
    return out;
}

fdn::Result<std::string> permission_ceiling_digest(const RuntimePermissionCeiling& c) {
    RuntimePermissionCeiling normalized = TRY(normalize_permission_ceiling(c));
    return json_value_digest(kPermissionCeilingLabel, encode_permission_ceiling(normalized));
}

}  // namespace rediru::capability
