/*
 * Joins the members of a distribution with what is known of their states, giving one record per
 * member. build_state_indexes first turns the catalog scan, the project list and the console list
 * into maps from alias to record; project_distribution_members then looks each member up in the
 * map for its kind and falls back on what the member says of itself. Both sides cut paths and urns
 * to a bare name in the same way, which is what lets them meet. The catalog map and the projection
 * error point into the scan, so the scan must outlive the indexes.
 */
#include "catalog/distribution_members.hpp"

#include <vector>

#include "service_core/support_readers.hpp"

namespace rediru {

using fdn::json::Value;

namespace {

constexpr std::string_view kMissingFromCatalog =
    "zuzod member is registered in the Distribution but absent from LWAgentApps catalog";
constexpr std::string_view kReferenceNote =
    "lwApps v1 records source references until runtime-manager registration API is specified";

// Changes A to Z only, whatever the locale; the bytes of other UTF-8 letters stay as they are.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components of a Windows-style path after its prefix (drive "C:", or the two components of
// "\\server\share", "\\?\C:" and the like).
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "C:\apps\my-app" gives apps, my-app; "\\server\share\x" gives just x. "." is dropped and ".."
// kept for the caller to judge. The parts are views into the caller's text.
std::vector<std::string_view> path_components(std::string_view path) {
    std::size_t prefix_parts = 0;
    if (path.starts_with("\\\\")) prefix_parts = 2;
    else if (path.size() >= 2 && path[1] == ':' && is_ascii_letter(path[0])) path.remove_prefix(2);
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Runs one step past the last character, so that a final part with no separator after it is
    // closed too.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && !is_separator(path[i])) continue;
        std::string_view part = path.substr(start, i - start);
        start = i + 1;
        // Empty parts go before the prefix is counted, otherwise the two leading backslashes would
        // use up the count and the server and share would pass for folders.
        if (part.empty()) continue;
        if (prefix_parts > 0) {
            --prefix_parts;
            continue;
        }
        if (part != ".") parts.push_back(part);
    }
    return parts;
}

std::optional<std::string_view> non_blank_view(std::string_view text) {
    text = fdn::trim_unicode_space(text);
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> non_blank(std::string_view text) {
    if (auto view = non_blank_view(text)) return std::string(*view);
    return std::nullopt;
}

// first_text without the copy, for texts that are only compared or copied once.
std::optional<std::string_view> first_text_view(const Value& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object()) return std::nullopt;
    for (auto name : names) {
        const Value* m = value.find(name);
        if (!m || !m->is_string()) continue;
        // A blank text does not end the search: with "id" blank and "appId" "x", asking for id
        // then appId gives "x".
        if (auto text = non_blank_view(m->as_string())) return text;
    }
    return std::nullopt;
}

// reference_alias as a view into the text.
std::optional<std::string_view> reference_alias_view(std::string_view text) {
    text = fdn::trim_unicode_space(text);
    if (text.empty()) return std::nullopt;
    if (text.starts_with("urn:")) {
        std::string_view id = text.substr(text.rfind(':') + 1);
        return non_blank_view(id.substr(0, id.find('@')));
    }
    const auto parts = path_components(text);
    // A path ending in ".." names no folder by its text alone, so it gives no alias.
    if (parts.empty() || parts.back() == "..") return std::nullopt;
    return non_blank_view(parts.back());
}

bool has_ascii_upper(std::string_view text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

// The state of a catalog app, written into a member record: the app's own state, where states come
// from, and what member records take from the app.
void write_catalog_state(const Value& app, const StateIndexes& indexes, Value& record) {
    // An app without the member counts as deployed; one whose state is there is copied unchanged,
    // null included.
    const Value* state = app.find("state");
    record.set("state", state ? *state : Value("deployed"));
    record.set("stateSource", indexes.projection_available ? "tessery-projection" : "zuzod-catalog-floor");
    if (!indexes.projection_available && indexes.projection_error)
        record.set("projectionError", *indexes.projection_error);
    copy_present_members(
        app, record, {"armedInstanceId", "stateError", "category", "categoryTitle", "tier", "runCount", "deployment"});
}

Value project_state(const Value& project) {
    const Value* artifacts = project.find("hasForgebaseArtifacts");
    Value record = Value::object();
    // Only a true boolean makes "compiled"; a missing member or the text "true" gives "source".
    record.set("state", artifacts && artifacts->is_bool() && artifacts->as_bool() ? "compiled" : "source");
    record.set("stateSource", "lw-projects");
    copy_present_members(project, record, {"gid", "dir", "bucket", "hasSources", "hasForgebaseArtifacts"});
    return record;
}

Value console_state(const Value& project) {
    Value record = Value::object();
    record.set("state", first_text(project, {"state", "status"}).value_or("serving"));
    record.set("stateSource", "runtime-manager");
    copy_present_members(project, record, {"gid", "dir", "projectDir", "url", "port"});
    return record;
}

const Value* array_member(const Value& holder, std::string_view name) {
    const Value* m = holder.find(name);
    return m && m->is_array() ? m : nullptr;
}

}  // namespace

std::optional<std::string> first_text(const Value& value, std::initializer_list<std::string_view> names) {
    if (auto view = first_text_view(value, names)) return std::string(*view);
    return std::nullopt;
}

// Absent members are skipped rather than written as null, and a name already in the target is
// overwritten.
void copy_present_members(const Value& source, Value& target, std::initializer_list<std::string_view> names) {
    if (!source.is_object()) return;
    for (auto name : names)
        if (const Value* m = source.find(name)) target.set(std::string(name), *m);
}

std::optional<std::string> reference_alias(std::string_view text) {
    if (auto view = reference_alias_view(text)) return std::string(*view);
    return std::nullopt;
}

// All aliases of a record share one stored copy, kept on the first alias that is not blank; with
// none, nothing is stored. The map points into index.records, so that container must keep its
// elements in place as it grows.
void index_state_record(StateIndex& index, const std::vector<std::string>& aliases, Value record) {
    const Value* held = nullptr;
    for (const auto& alias : aliases) {
        auto trimmed = non_blank(alias);
        if (!trimmed) continue;
        if (!held) held = &index.records.emplace_back(std::move(record));
        // Made before the trimmed text is moved into the map by the next statement.
        std::string lower = ascii_lower(*trimmed);
        index.by_alias.insert_or_assign(std::move(*trimmed), held);
        index.by_alias.insert_or_assign(std::move(lower), held);
    }
}

StateIndexes build_state_indexes(const Value& catalog_scan, const Value& projects, const Value& console) {
    StateIndexes indexes;

    if (const Value* projection = catalog_scan.find("projection"); projection && projection->is_object()) {
        const Value* flag = projection->find("available");
        indexes.projection_available = flag && flag->is_bool() && flag->as_bool();
        const Value* text = projection->find("error");
        // An empty error text is passed over, so no member record gets a blank projectionError.
        if (text && text->is_string() && !text->as_string().empty()) indexes.projection_error = text;
    }
    // Each app under its trimmed id and that id lower-cased; a later app takes an id over.
    if (const Value* apps = array_member(catalog_scan, "apps")) {
        for (const Value& app : apps->as_array()) {
            auto key = first_text_view(app, {"appId", "id"});
            if (!key) continue;
            indexes.catalog.by_alias.insert_or_assign(std::string(*key), &app);
            if (has_ascii_upper(*key)) indexes.catalog.by_alias.insert_or_assign(ascii_lower(std::string(*key)), &app);
        }
    }

    if (const Value* listed = array_member(projects, "projects")) {
        for (const Value& project : listed->as_array()) {
            // A project with neither id nor name is skipped, even if it has a gid; a console
            // project may be known by its gid alone.
            auto key = first_text(project, {"id", "name"});
            if (!key) continue;
            std::vector<std::string> aliases{*key};
            if (auto gid = first_text(project, {"gid"})) aliases.push_back(*gid);
            if (auto dir = first_text(project, {"dir"}))
                if (auto alias = reference_alias(*dir)) aliases.push_back(*alias);
            index_state_record(indexes.projects, aliases, project_state(project));
        }
    }

    // Comes after the project list on purpose of order: insert_or_assign lets a console record
    // take over the aliases both lists share, so a project "x" in both is reported as the console
    // sees it. Aliases given only by the project list still lead to the project record.
    if (const Value* listed = array_member(console, "projects")) {
        for (const Value& project : listed->as_array()) {
            auto key = first_text(project, {"appId", "projectId", "id", "name", "gid"});
            if (!key) continue;
            std::vector<std::string> aliases{*key};
            // The key comes up again here, which does no harm, as it is mapped to the same record.
            for (auto name : {"appId", "projectId", "id", "name", "gid"})
                if (auto text = first_text(project, {name})) aliases.push_back(*text);
            for (auto name : {"dir", "projectDir", "source"})
                if (auto text = first_text(project, {name}))
                    if (auto alias = reference_alias(*text)) aliases.push_back(*alias);
            index_state_record(indexes.projects, aliases, console_state(project));
        }
    }
    return indexes;
}

const Value* find_member_state(const StateIndex& index, const Value& entry) {
    // Room for one id and the five path members below; another name in that list needs a larger
    // array. The views point into the entry.
    std::string_view candidates[6];
    std::size_t n = 0;
    if (auto id = first_text_view(entry, {"id", "appId", "projectId"})) candidates[n++] = *id;
    for (auto name : {"resolvedSource", "source", "targetDir", "dir", "projectDir"})
        if (auto text = first_text_view(entry, {name}))
            if (auto alias = reference_alias_view(*text)) candidates[n++] = *alias;
    // Candidates are tried in order of preference, the id before the paths, and each one as
    // written and then lower-cased before the next. An id "My-App" thus finds an app indexed as
    // "my-app" before any path is looked at.
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view candidate = candidates[i];
        if (auto hit = index.by_alias.find(candidate); hit != index.by_alias.end()) return hit->second;
        // Without capitals the lower-cased text is the same text, already looked up.
        if (!has_ascii_upper(candidate)) continue;
        if (auto hit = index.by_alias.find(ascii_lower(std::string(candidate))); hit != index.by_alias.end())
            return hit->second;
    }
    return nullptr;
}

// Anything but an array gives an empty list. An entry that is no object still gets its record,
// with id "<missing-id>", kind "unknown" and state "unknown-kind", so the records match the
// entries one to one.
Value project_distribution_members(const Value& members, const StateIndexes& indexes) {
    Value records = Value::array();
    if (!members.is_array()) return records;
    for (const Value& entry : members.as_array()) {
        Value record = Value::object();
        record.set("id", first_text(entry, {"id", "appId", "projectId"}).value_or("<missing-id>"));
        const std::string kind = first_text(entry, {"kind"}).value_or("unknown");
        record.set("kind", kind);
        if (auto version = first_text(entry, {"version"})) record.set("version", *version);
        if (auto source = first_text(entry, {"source", "resolvedSource"})) record.set("source", *source);
        if (auto category = first_text(entry, {"category", "categoryDeclared"}))
            record.set("declaredCategory", *category);
        // Kept under its own name because the state found in an index can differ from it and takes
        // precedence, even over "failed".
        const auto installer_state = first_text(entry, {"state", "installerState"});
        if (installer_state) record.set("installerState", *installer_state);

        if (kind == "zuzod" || kind == "lw") {
            const Value* found = find_member_state(kind == "zuzod" ? indexes.catalog : indexes.projects, entry);
            if (found && kind == "zuzod") {
                write_catalog_state(*found, indexes, record);
            } else if (found) {
                // The names cover both kinds of project record: bucket comes only from the project
                // list, port only from the console, and whichever is absent is skipped.
                copy_present_members(*found, record,
                                     {"state", "stateSource", "stateError", "projectionError", "armedInstanceId",
                                      "category", "categoryTitle", "tier", "runCount", "deployment", "gid", "dir",
                                      "projectDir", "url", "port", "bucket", "hasSources", "hasForgebaseArtifacts"});
            } else if (installer_state == "failed") {
                record.set("state", "failed").set("stateSource", "distribution-registration");
                if (auto error = first_text(entry, {"error"})) record.set("stateError", *error);
            } else if (kind == "zuzod") {
                // Any installer state but "failed" is overruled here: a member that says
                // "installed" but is not in the catalog is reported missing, with its own word
                // still in installerState.
                record.set("state", "missing")
                    .set("stateSource", "zuzod-catalog-missing")
                    .set("stateError", kMissingFromCatalog);
            } else {
                // An lw member found nowhere is not an error: it keeps its installer state, or
                // counts as a registered reference, and gets a note instead of a stateError.
                record.set("state", installer_state.value_or("reference-registered"))
                    .set("stateSource", "distribution-registration")
                    .set("note", kReferenceNote);
            }
        } else {
            record.set("state", installer_state.value_or("unknown-kind"))
                .set("stateSource", "distribution-registration")
                .set("stateError", "unknown distribution member kind '" + kind + "'");
        }
        records.push(std::move(record));
    }
    return records;
}

}  // namespace rediru
