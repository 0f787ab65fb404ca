#include "platform/local_origin.hpp"

#include <cctype>

namespace lwcore {

std::optional<UrlOrigin> split_url(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string o(s);
        for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return o;
    };
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
        return std::nullopt;
    for (char c : url.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    if (url.substr(colon + 1, 2) != "//") return std::nullopt;
    UrlOrigin o;
    o.scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#\\");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos) {
        std::string_view tail = rest.substr(end);
        auto stop = tail.find_first_of("?#");
        o.path = std::string(tail.substr(0, stop));
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        o.has_userinfo = true;
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            o.port = std::string(after.substr(1));
        }
    } else if (auto pc = authority.find(':'); pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        o.port = std::string(authority.substr(pc + 1));
    }
    if (o.port)
        for (char c : *o.port)
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    o.host = lower(host);
    return o;
}

std::optional<std::string> local_page_key(std::string_view url) {
    auto parsed = split_url(url);
    if (!parsed || parsed->scheme != kLocalPageScheme || parsed->host != kLocalPageHost || parsed->port ||
        parsed->has_userinfo)
        return std::nullopt;
    std::string path = parsed->path;
    if (path.empty() || path == "/") return std::string("/index.html");
    return path;
}

bool is_local_page_url(std::string_view url) { return local_page_key(url).has_value(); }

std::string local_page_url(std::string_view key) { return std::string(kLocalPageOrigin) + std::string(key); }

}  // namespace lwcore
