/*
 * Turns environment values and configured strings into the service's folders, paths and port. Only
 * state_root can fail; the others answer bad or absent input with a fallback. They build on each
 * other: the registry path rests on the home folder, which rests on the temporary folder.
 */
#include "service_core/paths.hpp"

#include <filesystem>
#include <system_error>

#include "foundation/utf8.hpp"

namespace rediru {

fdn::Result<std::string> state_root(const Environment& env, std::string_view default_root) {
    auto v = env.text("LW_BASE_STATE_ROOT");
    // An empty value counts as unset, which also guarantees front() a character to read.
    if (v && !v->empty()) {
        if (v->front() != '/')
            return fdn::fail("LW_BASE_STATE_ROOT must be an absolute directory", 0, std::string(kStateRootNotAbsolute));
        return *v;
    }
    return std::string(default_root);
}

namespace {

// The system's temporary folder as the standard library finds it (TMPDIR, TMP, TEMP, TEMPDIR, the
// first one set, which must name a folder), but read from `env`; "/tmp" when none serves.
std::string temp_folder(const Environment& env) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        auto v = env.raw(name);
        if (!v) continue;
        std::error_code ec;
        // The first variable that is set decides: a TMPDIR naming no folder gives "/tmp" even when
        // TMP names a good one.
        if (!std::filesystem::is_directory(*v, ec)) break;
        return fdn::utf8_lossy(*v);
    }
    return "/tmp";
}

}  // namespace

std::string home_dir(const Environment& env) {
    if (auto home = env.text("HOME")) return *home;
    return temp_folder(env);
}

std::uint16_t port_from_text(std::optional<std::string_view> text) {
    if (!text) return kDefaultPort;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return kDefaultPort;
    unsigned long value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return kDefaultPort;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so the multiply starts from at most 65535 and cannot overflow
        // however long the text is. "65536" reaches 6553 * 10 + 6 and gives the default, while
        // "0080" gives 80.
        if (value > 65535) return kDefaultPort;
    }
    return static_cast<std::uint16_t>(value);
}

std::string join_path(std::string_view folder, std::string_view part) {
    // No separator here, since a leading "/" would turn a relative part into an absolute path.
    if (folder.empty()) return std::string(part);
    if (folder.back() == '/') return std::string(folder) + std::string(part);
    return std::string(folder) + "/" + std::string(part);
}

std::string service_registry_path(const Environment& env, std::string_view configured) {
    if (!configured.empty()) return std::string(configured);
    return join_path(home_dir(env), "Documents/LW-Product-Workspace/service-registry.json");
}

}  // namespace rediru
