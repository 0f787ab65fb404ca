/*
 * Keeps environment variables in a map of its own, answers lookups from it, hands it to programs
 * about to start and derives the user's folders from it. The live process environment is read in
 * process() alone. The lookups build on raw(), and the folder functions ask through text(), so a
 * variable that is not valid UTF-8 counts as unset for them.
 */
#include "platform/environment.hpp"

#include <cstdlib>

extern char** environ;

#include "foundation/utf8.hpp"

namespace lwcore::platform {

Environment Environment::process() {
    Variables variables;
    // `environ` itself can be null, as after clearenv(); the result is then an empty map.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        // An entry without "=" names nothing a lookup could find; the first of a repeated name is
        // the one getenv gives.
        if (eq == std::string_view::npos) continue;
        // The split is at the first "=", so a value may contain more of them: "A=b=c" gives A the
        // value "b=c". emplace leaves a name that is already there untouched, which is what keeps
        // the first one.
        variables.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return Environment(std::move(variables));
}

Environment Environment::of(Variables variables) { return Environment(std::move(variables)); }

std::optional<std::string> Environment::raw(std::string_view name) const {
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Environment::entries() const {
    std::vector<std::string> out;
    out.reserve(variables_.size());
    // The map is ordered by name, so the entries come out sorted and not in the order the process
    // had them.
    for (const auto& [name, value] : variables_) out.push_back(name + "=" + value);
    return out;
}

void Environment::start_with(fdn::ProcessSpec& spec) const {
    std::vector<std::pair<std::string, std::string>> set(variables_.begin(), variables_.end());
    // Removal touches only the variables copied from this environment. A name that `spec` both
    // unsets and sets therefore still reaches the program, with the value from `spec`.
    for (const auto& name : spec.unset_env) std::erase_if(set, [&](const auto& v) { return v.first == name; });
    // The program's own settings come last, so that they win.
    set.insert(set.end(), spec.set_env.begin(), spec.set_env.end());
    // The list now holds everything the program gets, so inheriting is turned off, and the
    // removals are cleared because they have been applied.
    spec.inherit_environment = false;
    spec.unset_env.clear();
    spec.set_env = std::move(set);
}

std::optional<std::string> Environment::text(std::string_view name) const {
    auto value = raw(name);
    if (!value || !fdn::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

bool Environment::has_value(std::string_view name) const {
    auto value = raw(name);
    return value && !value->empty();
}

double Environment::time_scale(std::string_view name) const {
    auto text = raw(name);
    if (!text || text->empty()) return 1.0;
    char* end = nullptr;
    const double scale = std::strtod(text->c_str(), &end);
    // strtod stops at the first character it cannot use, so "0.5s" leaves `end` short of the
    // text's end and gives 1.0. Writing the test as !(scale > 0.0) also turns away NaN, which
    // `scale <= 0.0` would let through.
    if (end != text->c_str() + text->size() || !(scale > 0.0) || scale > 1.0) return 1.0;
    return scale;
}

std::chrono::milliseconds Environment::scaled_wait(std::string_view name, std::chrono::milliseconds wait) const {
    const double scale = time_scale(name);
    if (scale == 1.0) return wait;
    // The cast drops the fraction: 25 ms at 0.5 becomes 12 ms, and 1 ms at 0.5 becomes no wait at
    // all.
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(wait.count()) * scale));
}

namespace {

std::optional<std::filesystem::path> home(const Environment& env) {
    if (auto h = env.text("HOME")) return std::filesystem::path(*h);
    if (auto h = env.text("USERPROFILE")) return std::filesystem::path(*h);
    return std::nullopt;
}

// An XDG variable counts only when it holds an absolute path; empty or relative values are ignored.
std::optional<std::filesystem::path> xdg(const Environment& env, std::string_view name) {
    auto v = env.text(name);
    if (!v || v->empty() || (*v)[0] != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

// The XDG variable when it holds an absolute path, else the folder below the home.
std::optional<std::filesystem::path> user_folder(const Environment& env, std::string_view name, std::string_view below_home) {
    if (auto d = xdg(env, name)) return d;
    // `below_home` must stay relative, because joining an absolute path would replace the home.
    // With HOME=/home/u and "Music" the result is /home/u/Music.
    if (auto h = home(env)) return *h / below_home;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder folder, const Environment& env) {
    switch (folder) {
        case KnownFolder::ApplicationData:
        case KnownFolder::LocalApplicationData:
            if (auto d = xdg(env, "XDG_DATA_HOME")) return d;
            if (auto h = home(env)) return *h / ".local" / "share";
            return std::nullopt;
        case KnownFolder::UserProfile:
            return home(env);
        case KnownFolder::Documents: return user_folder(env, "XDG_DOCUMENTS_DIR", "Documents");
        case KnownFolder::Desktop: return user_folder(env, "XDG_DESKTOP_DIR", "Desktop");
        case KnownFolder::Downloads: return user_folder(env, "XDG_DOWNLOAD_DIR", "Downloads");
        case KnownFolder::Music: return user_folder(env, "XDG_MUSIC_DIR", "Music");
        case KnownFolder::Pictures: return user_folder(env, "XDG_PICTURES_DIR", "Pictures");
        case KnownFolder::Public: return user_folder(env, "XDG_PUBLICSHARE_DIR", "Public");
        case KnownFolder::Templates: return user_folder(env, "XDG_TEMPLATES_DIR", "Templates");
        case KnownFolder::Videos: return user_folder(env, "XDG_VIDEOS_DIR", "Videos");
        case KnownFolder::Config: return user_folder(env, "XDG_CONFIG_HOME", ".config");
        case KnownFolder::Cache: return user_folder(env, "XDG_CACHE_HOME", ".cache");
        case KnownFolder::Runtime: return xdg(env, "XDG_RUNTIME_DIR");
        case KnownFolder::Executables: return user_folder(env, "XDG_BIN_HOME", ".local/bin");
    }
    // Each case above returns, so this is reached only by a value that is none of the enumerators.
    return std::nullopt;
}

}  // namespace lwcore::platform
