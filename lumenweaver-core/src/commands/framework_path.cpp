// The path module: the known folders, by the page API's base-directory numbers or names, and the
// lexical path operations (POSIX rules: "/" separates, a leading "/" makes a path absolute). Nothing
// here touches the disk except reading the working folder for `resolve`.
#include <filesystem>

#include "commands/framework_modules.hpp"

namespace lwcore {

namespace {

using platform::KnownFolder;

// The base directories in the page API's numbering (1 to 23).
enum class Base {
    // The values run without a gap from Audio at 1 to Template at 23, and base_arg casts a page's
    // number straight to this type. Moving or inserting a name would shift the meaning of the
    // numbers after it, so a new folder goes at the end, with the upper bound in base_arg raised
    // to match.
    Audio = 1, Cache, Config, Data, LocalData, Document, Download, Picture, Public, Video, Resource, Temp,
    AppConfig, AppData, AppLocalData, AppCache, AppLog, Desktop, Executable, Font, Home, Runtime, Template,
};

// Read in both directions: base_arg goes from name to value, base_name from value to name. Names
// match by exact spelling and case. An enumerator without a row here could still be asked for by
// number but not by name.
constexpr std::pair<std::string_view, Base> kBaseNames[] = {
    {"Audio", Base::Audio}, {"Cache", Base::Cache}, {"Config", Base::Config}, {"Data", Base::Data},
    {"LocalData", Base::LocalData}, {"Document", Base::Document}, {"Download", Base::Download},
    {"Picture", Base::Picture}, {"Public", Base::Public}, {"Video", Base::Video}, {"Resource", Base::Resource},
    {"Temp", Base::Temp}, {"AppConfig", Base::AppConfig}, {"AppData", Base::AppData},
    {"AppLocalData", Base::AppLocalData}, {"AppCache", Base::AppCache}, {"AppLog", Base::AppLog},
    {"Desktop", Base::Desktop}, {"Executable", Base::Executable}, {"Font", Base::Font}, {"Home", Base::Home},
    {"Runtime", Base::Runtime}, {"Template", Base::Template},
};

std::string_view base_name(Base b) {
    for (const auto& [name, base] : kBaseNames)
        if (base == b) return name;
    // Reached only when an enumerator has no row in the table.
    return "?";
}

// Takes the folder as a name or as a number. A missing and a null argument give the same error,
// and a string is looked up only as a name, so "12" in quotes is refused while the number 12 gives
// Temp.
fdn::Result<Base> base_arg(const json::Value& args) {
    const auto* v = args.find("directory");
    if (!v || v->is_null()) return fdn::fail("missing argument directory");
    if (v->is_string()) {
        for (const auto& [name, base] : kBaseNames)
            if (v->as_string() == name) return base;
        return fdn::fail("unknown base directory " + v->as_string());
    }
    auto n = whole_number(*v);
    // The range check keeps the cast below on a declared enumerator: 23 gives Template, while 0
    // and 24 are refused.
    if (!n || *n < 1 || *n > 23) return fdn::fail("unknown base directory " + json::to_compact(*v));
    return static_cast<Base>(*n);
}

// Looks folders up with the environment kept in the shared state, the same one that supplies
// LW_CORE_STAGE and TMPDIR below.
std::optional<std::filesystem::path> known(const FrameworkCall& c, KnownFolder f) {
    return platform::known_folder(f, c.state->env);
}

// The shell's own folders carry the product's name, the way its data folder does.
std::optional<std::filesystem::path> app_folder(const FrameworkCall& c, KnownFolder f) {
    auto base = known(c, f);
    // An unknown base must stay unknown, since dereferencing the empty optional is undefined. With
    // a known base of "/home/u/.config" and the product name "Lamp" the result is
    // "/home/u/.config/Lamp".
    if (!base) return std::nullopt;
    return *base / c.context.config.product_name;
}

// The folder the shell's files lie in: the developer stage when one is named, else the program's folder.
std::optional<std::filesystem::path> resource_folder(const FrameworkCall& c) {
    // An empty value counts as not set. A relative stage is taken from the working folder, and the
    // lexical clean-up drops "." and ".." without asking whether the folder exists.
    if (auto stage = c.state->env.text("LW_CORE_STAGE"); stage && !stage->empty())
        return std::filesystem::absolute(*stage).lexically_normal();
    std::error_code ec;
    // On Linux this link points at the running program. The error_code form reports a failed read
    // through ec instead of throwing, and the folder then counts as unknown.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

// An empty result means that the environment does not tell where the folder is;
// path_resolve_directory turns that into an error naming the folder. The switch has no default
// label, so a compiler that warns about unhandled enumerators can point at a new one.
std::optional<std::filesystem::path> base_folder(const FrameworkCall& c, Base b) {
    switch (b) {
        case Base::Audio: return known(c, KnownFolder::Music);
        case Base::Cache: return known(c, KnownFolder::Cache);
        case Base::Config: return known(c, KnownFolder::Config);
        case Base::Data: return known(c, KnownFolder::ApplicationData);
        case Base::LocalData: return known(c, KnownFolder::LocalApplicationData);
        case Base::Document: return known(c, KnownFolder::Documents);
        case Base::Download: return known(c, KnownFolder::Downloads);
        case Base::Picture: return known(c, KnownFolder::Pictures);
        case Base::Public: return known(c, KnownFolder::Public);
        case Base::Video: return known(c, KnownFolder::Videos);
        case Base::Resource: return resource_folder(c);
        case Base::Temp: {
            // Only an absolute TMPDIR is used. An unset, empty or relative one falls back to
            // "/tmp", so this case has an answer in any environment.
            auto t = c.state->env.text("TMPDIR");
            return std::filesystem::path(t && !t->empty() && t->front() == '/' ? *t : "/tmp");
        }
        case Base::AppConfig: return app_folder(c, KnownFolder::Config);
        case Base::AppData: return app_folder(c, KnownFolder::ApplicationData);
        case Base::AppLocalData: return app_folder(c, KnownFolder::LocalApplicationData);
        case Base::AppCache: return app_folder(c, KnownFolder::Cache);
        case Base::AppLog: {
            // Where the shell writes core.log.
            auto data = app_folder(c, KnownFolder::ApplicationData);
            if (!data) return std::nullopt;
            return *data / "logs";
        }
        case Base::Desktop: return known(c, KnownFolder::Desktop);
        case Base::Executable: return known(c, KnownFolder::Executables);
        case Base::Font: {
            // Fonts sit in the user's own data folder, without the product name, unlike the App
            // folders above.
            auto data = known(c, KnownFolder::ApplicationData);
            if (!data) return std::nullopt;
            return *data / "fonts";
        }
        case Base::Home: return known(c, KnownFolder::UserProfile);
        case Base::Runtime: return known(c, KnownFolder::Runtime);
        case Base::Template: return known(c, KnownFolder::Templates);
    }
    return std::nullopt;
}

// "a//b/./c/../d/" -> "a/b/d/"; ".." above the root of an absolute path stays at the root and
// leads a relative one; the empty path is ".".
std::string normalize(std::string_view p) {
    // Must come first, because front() and back() are undefined on an empty view.
    if (p.empty()) return ".";
    const bool absolute = p.front() == '/';
    const bool trailing = p.back() == '/';
    // The parts are views into the caller's text, so nothing is copied until the result is put
    // together.
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    // The bound is <= because at equals the size after a final "/": one more pass then finds an
    // empty part and skips it. A pass with at beyond the size would make substr throw, and the
    // loop ends before that.
    while (at <= p.size()) {
        std::size_t slash = p.find('/', at);
        if (slash == std::string_view::npos) slash = p.size();
        std::string_view part = p.substr(at, slash - at);
        at = slash + 1;
        // Empty parts come from doubled, leading or trailing slashes; the leading and trailing
        // ones are remembered in the two flags above.
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." takes back the last real name but never an earlier "..", so "../../a" keeps
            // both. "a/../../b" drops a, keeps the second ".." and gives "../b", while "/../a" has
            // nothing to take back and gives "/a".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    // Only a relative path whose names all cancelled out gets here, such as "a/..". It loses a
    // trailing slash too: "a/../" gives ".".
    if (out.empty()) return ".";
    // The root already ends in a slash, and a second one would make it "//".
    if (trailing && out != "/") out += '/';
    return out;
}

// Stops at one character, so "///" becomes "/" and not the empty text. An empty path stays empty.
std::string without_trailing_slashes(std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

// Works on the text as given, without resolving "." or "..": "/a/b/" gives "/a", "/a" gives "/",
// and a bare "a" gives ".".
std::string dirname(std::string_view path) {
    std::string p = without_trailing_slashes(path);
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // Trims again because the cut may leave a slash behind: "a//b" is cut at the second slash to
    // "a/", then trimmed to "a".
    return without_trailing_slashes(std::string_view(p).substr(0, slash));
}

std::string basename(std::string_view path) {
    std::string p = without_trailing_slashes(path);
    // The root has no last component. Without this check the search below would still end in an
    // empty text, so the line states the rule rather than changing the result.
    if (p == "/") return "";
    auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// One element that is not a string refuses the whole list. An empty array passes, and the callers
// decide what no paths mean.
fdn::Result<std::vector<std::string>> paths_arg(const json::Value& args) {
    const auto* v = args.find("paths");
    if (!v || !v->is_array()) return fdn::fail("argument paths must be an array of strings");
    std::vector<std::string> out;
    for (const auto& p : v->as_array()) {
        if (!p.is_string()) return fdn::fail("argument paths must be an array of strings");
        out.push_back(p.as_string());
    }
    return out;
}

}  // namespace

Reply path_resolve_directory(const FrameworkCall& c) {
    const Base base = TRY(base_arg(c.args));
    auto folder = base_folder(c, base);
    if (!folder) return fdn::fail("the " + std::string(base_name(base)) + " folder is not known in this environment");
    std::string out = folder->string();
    // Joined as text and not with the path operator, which would let an absolute right side
    // replace the folder. With "/home/u" and "/x" the text is "/home/u//x", which normalizes to
    // "/home/u/x".
    if (auto rest = optional_text(c.args, "path"); rest && !rest->empty()) out += "/" + *rest;
    return json::Value(without_trailing_slashes(normalize(out)));
}

// Like a shell's cd through each path in turn, from the working folder.
Reply path_resolve(const FrameworkCall& c) {
    const auto paths = TRY(paths_arg(c.args));
    std::string joined;
    // Walks from the last path to the first and stops once the result is absolute, since earlier
    // paths can no longer matter. For "/a", "/c", "d" it takes "d", then "/c/d", and never looks
    // at "/a".
    for (auto it = paths.rbegin(); it != paths.rend() && (joined.empty() || joined.front() != '/'); ++it) {
        // An empty path must not be joined: putting "" and a slash before "b" would turn the
        // relative "b" into "/b".
        if (it->empty()) continue;
        joined = joined.empty() ? *it : *it + "/" + joined;
    }
    // The working folder is read only when no given path was absolute, so a call with an absolute
    // path works even if that folder cannot be read. No paths at all give the working folder
    // itself.
    if (joined.empty() || joined.front() != '/') {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (ec) return fdn::fail("cannot read the working folder: " + ec.message());
        joined = joined.empty() ? cwd.string() : cwd.string() + "/" + joined;
    }
    return json::Value(without_trailing_slashes(normalize(joined)));
}

// Keeps a trailing slash, which path_resolve and path_resolve_directory take off.
Reply path_normalize(const FrameworkCall& c) { return json::Value(normalize(TRY(text_arg(c.args, "path")))); }

Reply path_join(const FrameworkCall& c) {
    const auto paths = TRY(paths_arg(c.args));
    std::string joined;
    for (const auto& p : paths) {
        if (p.empty()) continue;
        // A later absolute piece does not start over as it does in path_resolve: "a" and "/b" give
        // "a//b", normalized to "a/b". Nothing but empty pieces gives ".".
        if (!joined.empty()) joined += '/';
        joined += p;
    }
    return json::Value(normalize(joined));
}

Reply path_dirname(const FrameworkCall& c) { return json::Value(dirname(TRY(text_arg(c.args, "path")))); }

// The extension without its dot; a leading dot ("/x/.profile") starts a name, not an extension.
Reply path_extname(const FrameworkCall& c) {
    const std::string path = TRY(text_arg(c.args, "path"));
    const std::string name = basename(path);
    auto dot = name.rfind('.');
    // Refuses a name without a dot, one whose only dot comes first, and one that ends in a dot,
    // which also covers "..". The last dot counts, so "a.tar.gz" gives "gz".
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return fdn::fail("the path " + path + " has no extension");
    return json::Value(name.substr(dot + 1));
}

// The last component; with "ext", that suffix comes off when the name is longer than it.
Reply path_basename(const FrameworkCall& c) {
    std::string name = basename(TRY(text_arg(c.args, "path")));
    // The suffix is compared as it stands, dot included: "a.txt" with ".txt" gives "a", with "txt"
    // it gives "a.". A name equal to the suffix is left whole, so the answer never becomes empty
    // this way.
    if (auto ext = optional_text(c.args, "ext"); ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
        name.resize(name.size() - ext->size());
    return json::Value(name);
}

Reply path_is_absolute(const FrameworkCall& c) {
    const std::string path = TRY(text_arg(c.args, "path"));
    return json::Value(!path.empty() && path.front() == '/');
}

}  // namespace lwcore
