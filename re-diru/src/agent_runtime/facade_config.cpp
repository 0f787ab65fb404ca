#include "agent_runtime/facade_config.hpp"

#include <sys/stat.h>

#include <charconv>
#include <string>

#include "foundation/fs.hpp"
#include "foundation/text.hpp"
#include "foundation/url.hpp"
#include "foundation/utf8.hpp"
#include "rovoze_capability/model/runtime_text.hpp"
#include "service_core/paths.hpp"

namespace rediru::capability {

namespace {

constexpr std::size_t kSecretRootBound = 1'048'576;
constexpr std::string_view kDefaultSecretRoot = "Documents/docs/auth/SecretRoot.local.env";

struct Origin {
    std::string text;
    std::uint16_t port = 0;
};

fdn::Result<Origin> check_origin(std::string_view setting) {
    std::string_view text = setting;
    // Slashes after the port are taken as the origin's empty path, however many there are.
    while (text.ends_with('/')) text.remove_suffix(1);
    auto url = fdn::parse_url(text);
    if (!url) return fdn::fail("rovozeRuntimeTesseryBase is not a valid URL");
    const std::string refused = "Rovoze Runtime facade must be one literal loopback HTTP origin with an explicit port";
    // Only the literal forms the refusal names: the text must already be the origin the reader writes
    // (scheme case aside). Every other spelling of a loopback host ("127.1", "0x7f.1", full-width or
    // ideographic digits and dots, "%31", a trailing dot) and anything after the authority is refused,
    // and the calls go to that written origin, so what is sent is what was checked.
    // The reader drops the scheme's default port, so an origin naming port 80 has no explicit port
    // left and is refused with the others that lack one. Port 0 is no port a facade listens on: every
    // call would fail.
    if (url->scheme() != "http" || !(url->host() == "127.0.0.1" || url->host() == "[::1]") || !url->port() ||
        *url->port() == 0)
        return fdn::fail(refused);
    std::string origin = url->origin();
    if (!fdn::iequals(text, origin)) return fdn::fail(refused);
    return Origin{std::move(origin), *url->port()};
}

bool is_secret_ref_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// A control character other than tab would break the request head the bearer is sent in.
bool fits_a_header(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

fdn::Result<std::string> bearer_from_secret_root(const std::string& path, std::string_view name) {
    if (path.empty() || path.front() != '/') return fdn::fail("rovozeRuntimeSecretRoot must resolve to an absolute path");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fdn::fail("Rovoze Runtime bearer SecretRef is unavailable");
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kSecretRootBound)
        return fdn::fail("Rovoze Runtime SecretRoot is not a bounded regular file");
    auto content = fdn::read_regular_file(path, kSecretRootBound);
    if (!content) {
        if (content.error().code == EFBIG) return fdn::fail("Rovoze Runtime SecretRoot is not a bounded regular file");
        return fdn::fail("Rovoze Runtime SecretRoot could not be read");
    }
    if (!fdn::is_valid_utf8(*content)) return fdn::fail("Rovoze Runtime SecretRoot could not be read");

    std::string_view rest = *content;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = fdn::trim_unicode_space(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (fdn::trim_unicode_space(line.substr(0, eq)) != name) continue;
        auto value = TRY(parse_secret_root_value(line.substr(eq + 1)));
        if (value.empty()) break;
        return value;
    }
    return fdn::fail("Rovoze Runtime bearer SecretRef is not configured");
}

fdn::Result<std::string> resolve_bearer(const RuntimeFacadeSettings& settings, const Environment& env,
                                        std::string_view home) {
    const std::string_view name = fdn::trim_unicode_space(settings.token_ref);
    if (!is_secret_ref_name(name)) return fdn::fail("rovozeRuntimeTokenRef must be an uppercase SecretRef name");
    if (auto value = env.text(name)) {
        const std::string_view trimmed = fdn::trim_unicode_space(*value);
        if (!trimmed.empty()) {
            if (!fits_a_header(trimmed)) return fdn::fail("runtime bearer contains an invalid control character");
            return std::string(trimmed);
        }
    }
    const std::string path =
        settings.secret_root.empty() ? join_path(home, kDefaultSecretRoot) : settings.secret_root;
    return bearer_from_secret_root(path, name);
}

std::chrono::milliseconds facade_timeout(const Environment& env) {
    auto text = env.text(kFacadeTimeoutVariable);
    if (!text) return kDefaultFacadeTimeout;
    std::uint32_t ms = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc() || end != text->data() + text->size() || ms == 0) return kDefaultFacadeTimeout;
    return std::chrono::milliseconds(ms);
}

}  // namespace

fdn::Result<std::string> parse_secret_root_value(std::string_view text) {
    const std::string_view t = fdn::trim_unicode_space(text);
    if (t.size() >= 2 && ((t.front() == '\'' && t.back() == '\'') || (t.front() == '"' && t.back() == '"'))) {
        const std::string_view inner = t.substr(1, t.size() - 2);
        if (inner.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
            return fdn::fail("runtime bearer contains an invalid control character");
        // Inside quotes the value is taken as written, so it must still fit a request header.
        if (!fits_a_header(inner)) return fdn::fail("runtime bearer contains an invalid control character");
        return std::string(inner);
    }
    if (has_unicode_white_space(t) || t.find_first_of(std::string_view("$`\0", 3)) != std::string_view::npos)
        return fdn::fail("runtime bearer must be a literal SecretRoot value");
    if (!fits_a_header(t)) return fdn::fail("runtime bearer contains an invalid control character");
    return std::string(t);
}

RuntimeFacadeConfig load_runtime_facade_config(const RuntimeFacadeSettings& settings, const Environment& env,
                                               std::string_view home) {
    RuntimeFacadeConfig config;
    config.timeout = facade_timeout(env);
    auto origin = check_origin(settings.tessery_base);
    auto bearer = resolve_bearer(settings, env, home);
    if (origin) {
        config.origin = std::move(origin->text);
        config.port = origin->port;
    }
    if (bearer) config.bearer = std::move(*bearer);
    if (!origin) config.failure = std::move(origin.error().text);
    else if (!bearer) config.failure = std::move(bearer.error().text);
    return config;
}

}  // namespace rediru::capability
