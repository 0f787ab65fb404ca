#include "platform/environment.hpp"

#include <cstdlib>

#include "foundation/utf8.hpp"

namespace lwcore::platform {

Environment Environment::process() { return Environment(std::nullopt); }

Environment Environment::of(Variables variables) { return Environment(std::move(variables)); }

std::optional<std::string> Environment::raw(std::string_view name) const {
    if (variables_) {
        auto it = variables_->find(name);
        if (it == variables_->end()) return std::nullopt;
        return it->second;
    }
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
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
        case KnownFolder::Documents:
            if (auto d = xdg(env, "XDG_DOCUMENTS_DIR")) return d;
            if (auto h = home(env)) return *h / "Documents";
            return std::nullopt;
        case KnownFolder::Cache:
            if (auto d = xdg(env, "XDG_CACHE_HOME")) return d;
            if (auto h = home(env)) return *h / ".cache";
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace lwcore::platform
