// The workbench pages' file and folder pickers and the rules they share with Open Folder.
#include "windows/pickers.hpp"

#include <filesystem>
#include <system_error>

#include "windows/window_works.hpp"

namespace lwcore {

namespace json = fdn::json;

namespace {

// The first limit counts the filters looked at, dropped ones included; the second counts only
// accepted extensions, so refused ones use up no room.
constexpr std::size_t kFiltersLooked = 32;
constexpr std::size_t kExtensionsKept = 64;
constexpr std::size_t kExtensionBytes = 32;
constexpr std::size_t kFilterNameChars = 80;

bool is_json_object(const json::Value& v) { return v.is_object() || v.is_ordered_object(); }

// Null when there are no options, when they are not an object, or when the member is absent, so
// callers test one pointer. It points into `options` and is good only as long as they are.
const json::Value* option_member(const std::optional<json::Value>& options, std::string_view name) {
    if (!options || !is_json_object(*options)) return nullptr;
    return options->find(name);
}

bool is_start_candidate(const std::string& path) {
    // The empty check must come first because front() needs a character. A path with a NUL is
    // refused, since the system would read only the part before it and test another folder.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
    std::error_code ec;
    // The error_code form keeps an unreadable or missing path from throwing; it just fails as a
    // candidate.
    return std::filesystem::is_directory(path, ec) && !ec;
}

// The text without its leading dots when what is left is one plain extension (or "*").
std::optional<std::string> accepted_extension(const json::Value& element) {
    if (!element.is_string()) return std::nullopt;
    std::string_view text = element.as_string();
    while (!text.empty() && text.front() == '.') text.remove_prefix(1);
    // The length is measured after the leading dots are gone, and a text made of dots alone ends
    // up empty here. The limit is in bytes, which equals characters for the ASCII accepted below.
    if (text.empty() || text.size() > kExtensionBytes) return std::nullopt;
    for (char c : text) {
        // A dot is not in the set, so ".env" gives "env" while "tar.gz" and "*.txt" are refused
        // whole.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || c == '*';
        if (!plain) return std::nullopt;
    }
    return std::string(text);
}

// The first `chars` Unicode scalar values of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes have the form 10xxxxxx; any other byte starts a character.
        const bool lead = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The cut falls just before the first character too many, so no character is split. With
        // `chars` 1 and the bytes C3 A9 61, the lead at index 2 finds `seen` at 1 and the first
        // two bytes are returned.
        if (lead && seen++ == chars) return text.substr(0, i);
    }
    return text;
}

// A title that is text is used as given, even when empty; the fallback serves only a missing title
// or one of another type.
std::string picker_title(const std::optional<json::Value>& options, std::string_view fallback) {
    const json::Value* title = option_member(options, "title");
    return title && title->is_string() ? title->as_string() : std::string(fallback);
}

std::optional<std::string> first_pick(DialogHost& dialogs, const PickerOptions& options) {
    auto chosen = dialogs.pick(options);
    // No answer from the dialog and an empty selection are both treated as a cancel.
    if (!chosen || chosen->empty()) return std::nullopt;
    return std::move(chosen->front());
}

}  // namespace

std::optional<std::string> absolute_home_folder(const platform::Environment& env) {
    auto home = env.raw("HOME");
    if (!home) home = env.raw("USERPROFILE");
    // A relative home would depend on the shell's working directory, so it is refused here and no
    // caller has to check again.
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    return home;
}

std::optional<std::string> picker_start_folder(const std::optional<json::Value>& options,
                                               std::string_view workspace_folder, const platform::Environment& env) {
    // Candidates are collected in order of preference without being checked; the loop at the end
    // tests them and stops at the first that passes.
    std::vector<std::string> candidates;
    if (const json::Value* given = option_member(options, "defaultPath"); given && given->is_string())
        candidates.push_back(given->as_string());
    const std::filesystem::path workspace{std::string(workspace_folder)};
    candidates.emplace_back(workspace_folder);
    // The parent of "/" is "/" itself, so the comparison keeps the root from being listed twice.
    // An empty workspace folder has no parent and fails the check later.
    if (workspace.has_parent_path() && workspace.parent_path() != workspace)
        candidates.push_back(workspace.parent_path().string());
    if (const auto home = absolute_home_folder(env)) {
        candidates.push_back((std::filesystem::path(*home) / "Documents").string());
        candidates.push_back(*home);
    }
    for (auto& candidate : candidates)
        if (is_start_candidate(candidate)) return std::move(candidate);
    return std::nullopt;
}

std::vector<FileFilter> picker_file_filters(const std::optional<json::Value>& options) {
    std::vector<FileFilter> filters;
    if (const json::Value* given = option_member(options, "filters"); given && given->is_array()) {
        const auto& elements = given->as_array();
        // Elements past the limit are ignored even when earlier ones were dropped, which bounds
        // the work a page can ask for.
        for (std::size_t i = 0; i < elements.size() && i < kFiltersLooked; ++i) {
            const json::Value& element = elements[i];
            FileFilter filter{.name = "Files", .extensions = {}};
            if (const json::Value* name = element.find("name"); name && name->is_string())
                filter.name = first_chars(name->as_string(), kFilterNameChars);
            if (const json::Value* exts = element.find("extensions"); exts && exts->is_array()) {
                for (const json::Value& e : exts->as_array()) {
                    if (filter.extensions.size() == kExtensionsKept) break;
                    if (auto accepted = accepted_extension(e)) filter.extensions.push_back(std::move(*accepted));
                }
            }
            // This drops a filter whose extensions were missing or all refused, so a dialog never
            // gets a label that matches nothing.
            if (!filter.extensions.empty()) filters.push_back(std::move(filter));
        }
    }
    // Reached both when the page sent no usable array and when every filter it sent was dropped.
    if (filters.empty())
        filters = {{.name = "Secret Files", .extensions = {"txt", "md", "markdown", "json", "env"}},
                   {.name = "All Files", .extensions = {"*"}}};
    return filters;
}

json::Value picker_reply(const std::optional<std::string>& chosen) {
    // Both members come from the same optional, so `canceled` is true exactly when `path` is null.
    return json::Value::ordered_object().set("canceled", !chosen).set("path", json::string_or_null(chosen));
}

WorkResult pick_file_for_workbench(DialogHost& app, const platform::Environment& env, const BridgeCaller& caller,
                                   const std::optional<json::Value>& options) {
    // The page's options choose the title, start folder and filters only; directory and multiple
    // are fixed here, so a page cannot turn this into another kind of picker.
    PickerOptions picker{.title = picker_title(options, "Choose File"),
                         .directory = false,
                         .multiple = false,
                         .start_folder = picker_start_folder(options, caller.registration.workspace_folder, env),
                         .filters = picker_file_filters(options)};
    return picker_reply(first_pick(app, picker));
}

WorkResult pick_directory_for_workbench(DialogHost& app, const platform::Environment& env, const BridgeCaller& caller,
                                        const std::optional<json::Value>& options) {
    // Filters sent by the page are not read here, since a folder dialog has no file types to
    // offer.
    PickerOptions picker{.title = picker_title(options, "Open Folder"),
                         .directory = true,
                         .multiple = false,
                         .start_folder = picker_start_folder(options, caller.registration.workspace_folder, env),
                         .filters = {}};
    return picker_reply(first_pick(app, picker));
}

}  // namespace lwcore
