#include "platform/environment.hpp"

namespace lwcore::platform {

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
