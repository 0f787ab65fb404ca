#include "catalog/catalog_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include "catalog/catalog_file.hpp"
#include "catalog/name_rules.hpp"
#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "runs/run_folders.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/folder_listing.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

constexpr std::string_view kTiers[] = {"broken", "curated", "standard", "test"};
constexpr std::string_view kAllowedFiles[] = {"catalog-by-category.json", "catalog-by-category.json.bak", "README.md"};

std::string text_or_empty(const Value& v, std::string_view name) {
    const Value* m = v.find(name);
    return m && m->is_string() ? m->as_string() : std::string();
}

bool is_true(const Value& v, std::string_view name) {
    const Value* m = v.find(name);
    return m && m->is_bool() && m->as_bool();
}

bool is_verified(const Value& entry) {
    const Value* v = entry.find("verified");
    if (!v) return false;
    if (v->is_bool()) return v->as_bool();
    return v->is_string() && !fdn::trim_unicode_space(v->as_string()).empty();
}

bool migration_failed(const Value& entry) {
    const Value* m = entry.find("migrationStatus");
    return m && m->is_string() && m->as_string().find("failed") != std::string::npos;
}

fdn::Result<bool> has_test_word(const Value& entry) {
    for (const auto& word : TRY(split_name_words(text_or_empty(entry, "appId") + " " + text_or_empty(entry, "title"))))
        for (std::string_view w : {"tmp", "test", "demo", "debug", "smoke", "autotest"})
            if (word == w) return true;
    return false;
}

fdn::Result<std::string> tier_of(const Value& entry, bool bundle_problems) {
    if (bundle_problems) return "broken";
    if (!is_verified(entry) || migration_failed(entry)) return "broken";
    if (is_true(entry, "promoted") || is_true(entry, "preserved")) return "curated";
    if (TRY(has_test_word(entry))) return "test";
    return "standard";
}

// The category folders of one scan, each opened once, below the root's own listing where that
// opened. Every app's runs and bundle are then looked up below its category's descriptor: the system
// walks the app's own two or three names instead of the whole root for each of the two, which is most
// of an app's cost. Nothing outlives the scan.
class CategoryFolders {
public:
    CategoryFolders(const fs::path& root, const FolderListing& root_listing) : root_(root), listing_(root_listing) {}
    ~CategoryFolders() {
        for (const auto& [name, folder] : open_)
            if (folder.fd >= 0) ::close(folder.fd);
    }
    CategoryFolders(const CategoryFolders&) = delete;
    CategoryFolders& operator=(const CategoryFolders&) = delete;

    struct Folder {
        int fd = -1;
        bool reads_fill = false;  // what FolderListing::reads_fill() would say of it
    };

    // The category folder, or none (fd -1) where the joined path is not simply "<root>/<category>
    // /<app id>/..." (a category that is empty or holds "/", an app id that is empty or starts with
    // "/") or the folder cannot be opened: the caller then uses the whole path.
    Folder folder_for(const std::string& category, const std::string& app_id) {
        if (category.empty() || category.find('/') != std::string::npos || app_id.empty() || app_id.front() == '/')
            return {};
        if (category.find('\0') != std::string::npos || app_id.find('\0') != std::string::npos) return {};
        auto [it, added] = open_.try_emplace(category);
        if (added) {
            constexpr int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
            Folder& folder = it->second;
            if (listing_.opened())
                folder.fd = open_below(listing_.fd(), category, flags, listing_.reads_fill(), folder.reads_fill);
            else
                folder.fd = ::open((root_ / category).c_str(), flags);
        }
        return it->second;
    }

private:
    const fs::path& root_;
    const FolderListing& listing_;
    std::map<std::string, Folder, std::less<>> open_;
};

// The entry becomes the record: the parsed catalog is the scan's own and is not used again.
fdn::Result<Value> app_record(const fs::path& root, CategoryFolders& folders, Value&& entry,
                              const std::string& category_id, const std::string& category_title) {
    Value record = std::move(entry);
    record.set("categoryTitle", category_title);
    if (!record.find("category")) record.set("category", category_id);
    const std::string app_id = text_or_empty(record, "appId");
    const Value* own = record.find("category");
    const std::string effective = own->is_string() ? own->as_string() : category_id;

    std::uint64_t runs = 0;
    std::vector<std::string> problems;
    if (const auto folder = folders.folder_for(effective, app_id); folder.fd >= 0) {
        runs = count_run_folders(folder.fd, app_id + "/Runs", folder.reads_fill);
        problems = check_app_bundle(folder.fd, app_id + "/app.zuzod", effective, app_id);
    } else {
        runs = count_run_folders(runs_folder(root, effective, app_id));
        problems = check_app_bundle(root, effective, app_id);
    }
    // The tier reads only members of the entry itself, none of those set above.
    std::string tier = TRY(tier_of(record, !problems.empty()));
    const bool ok = problems.empty();
    Value problem_list = Value::array();
    problem_list.as_array().reserve(problems.size());
    for (auto& p : problems) problem_list.push(std::move(p));
    record.set("runCount", runs);
    record.set("tier", std::move(tier));
    record.set("compliance", Value::object().set("ok", ok).set("problems", std::move(problem_list)));
    record.set("deployment", "internal");
    return record;
}

// The catalog file's JSON, or why it cannot be had (503 when the read ran short of descriptors or
// memory).
fdn::Result<Value> read_catalog_value(const fs::path& path) {
    auto bytes = fdn::read_regular_file(path.native(), kCatalogBound);
    if (!bytes) return fdn::fail(bytes.error().described(), shortage_status(bytes.error()));
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail("catalog is not valid UTF-8 text");
    auto catalog = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!catalog) return fdn::fail(fdn::Error::context("catalog JSON", catalog.error()));
    return std::move(*catalog);
}

struct CatalogEntry {
    Value* entry;
    std::string category_id, category_title;
};

// Every entry of the app list of every category object, in catalog order; others are passed over.
std::vector<CatalogEntry> catalog_entries(Value& catalog) {
    std::vector<CatalogEntry> listed;
    Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return listed;
    std::size_t total = 0;
    for (const Value& category : categories->as_array())
        if (const Value* entries = category.find("apps"); entries && entries->is_array())
            total += entries->as_array().size();
    listed.reserve(total);
    for (Value& category : categories->as_array()) {
        if (!category.is_object()) continue;
        Value* entries = category.find("apps");
        if (!entries || !entries->is_array()) continue;
        const std::string id = text_or_empty(category, "id");
        const std::string title = text_or_empty(category, "title");
        for (Value& entry : entries->as_array()) listed.push_back({&entry, id, title});
    }
    return listed;
}

// Entries of the root other than the three category folders and the catalog's own files; names
// starting with "." or "_" (the staging and archive folders among them) are passed over.
std::vector<Value> rogue_entries(FolderListing& listing) {
    std::vector<Value> found;
    while (auto entry = listing.next()) {
        const std::string name = utf8_lossy(entry->name);
        if (name.empty() || name.front() == '.' || name.front() == '_') continue;
        const bool folder = listing.leads_to_folder(*entry);
        if (folder && is_convention_category(name)) continue;
        if (!folder && std::find(std::begin(kAllowedFiles), std::end(kAllowedFiles), name) != std::end(kAllowedFiles))
            continue;
        found.push_back(Value::object()
                            .set("kind", folder ? "dir" : "file")
                            .set("name", name)
                            .set("problem", folder ? "约定外目录（约定：仅三个类目目录）"
                                                   : "散落 flat 文件（约定：一个 app 一个文件夹，禁 flat）"));
    }
    sort_catalog_entries(found);
    return found;
}

}  // namespace

Value scan_catalog(const fs::path& agent_apps_root) {
    const fs::path path = catalog_path(agent_apps_root);
    const std::string source = path_text(path);
    auto failure = [&](std::string error) {
        return Value::object().set("available", false).set("error", std::move(error)).set("source", source);
    };
    auto catalog = read_catalog_value(path);
    if (!catalog) return failure(std::move(catalog.error().text));

    std::vector<CatalogEntry> listed_entries = catalog_entries(*catalog);
    // Opened before the apps are looked at, for their category folders to be opened below it; listed
    // after them, as the last step of the scan.
    FolderListing root_listing(agent_apps_root);
    CategoryFolders folders(agent_apps_root, root_listing);
    std::vector<Value> apps;
    apps.reserve(listed_entries.size());
    for (CatalogEntry& listed : listed_entries) {
        if (!listed.entry->is_object()) {
            apps.push_back(std::move(*listed.entry));
            continue;
        }
        auto record = app_record(agent_apps_root, folders, std::move(*listed.entry), listed.category_id,
                                 listed.category_title);
        if (!record) return failure(std::move(record.error().text));
        apps.push_back(std::move(*record));
    }

    std::map<std::string, std::uint64_t, std::less<>> per_tier;
    for (auto t : kTiers) per_tier[std::string(t)] = 0;
    Value recommended = Value::array();
    for (const Value& app : apps) {
        const Value* tier = app.find("tier");
        const std::string t = tier && tier->is_string() ? tier->as_string() : "standard";
        ++per_tier[t];
        const Value* app_id = app.find("appId");
        if ((t == "broken" || t == "test") && app.is_object() && app_id && app_id->is_string())
            recommended.push(*app_id);
    }
    Value tiers = Value::object();
    for (const auto& [t, n] : per_tier) tiers.set(t, n);
    const std::uint64_t recommended_count = recommended.as_array().size();
    const std::uint64_t count = apps.size();
    Value* schema = catalog->find("schema");

    // Built in a named value and returned as one: a chain of set() yields a reference, and returning
    // that would copy the whole document.
    Value document = Value::object();
    document.set("apps", Value(std::move(apps)))
        .set("available", true)
        .set("count", count)
        .set("recommendedArchive",
             Value::object().set("appIds", std::move(recommended)).set("count", recommended_count))
        .set("rogue", Value(rogue_entries(root_listing)))
        .set("schema", schema ? std::move(*schema) : Value())
        .set("source", source)
        .set("tiers", std::move(tiers));
    return document;
}

// Reads the catalog only: finding an app needs neither its tier nor its bundle check.
fdn::Result<std::optional<ResolvedApp>> look_up_zuzod_app(const fs::path& agent_apps_root, std::string_view app_id) {
    const std::optional<ResolvedApp> none;
    const fs::path path = catalog_path(agent_apps_root);
    auto catalog = read_catalog_value(path);
    if (!catalog && is_service_shortage(catalog.error()))
        return fdn::fail(fdn::Error::context("cannot read the catalog " + path_text(path), std::move(catalog.error())));
    if (!catalog) return none;
    for (const CatalogEntry& listed : catalog_entries(*catalog)) {
        if (!listed.entry->is_object()) continue;
        const Value* id = listed.entry->find("appId");
        if (!id || !id->is_string() || id->as_string() != app_id) continue;
        auto category = entry_category(*listed.entry, listed.category_id);
        if (!category) return none;
        // The runs of the app are made and listed in <root>/<category>/<appId>: names that would lead
        // elsewhere ("..", a separator, the archive's or the uploads' own folder) find nothing,
        // whatever the catalog says.
        if (!is_app_category_folder(*category) || !is_folder_name(app_id)) return none;
        fs::path bundle = bundle_path(agent_apps_root, *category, app_id);
        if (bundle.native().find('\0') != std::string::npos) return none;
        std::error_code ec;
        (void)fs::status(bundle, ec);
        if (ec && shortage_status(ec.value()) == 503)
            return fdn::fail("cannot look at " + path_text(bundle) + ": " + os_error_text(ec), 503);
        if (ec) return none;
        return std::optional(ResolvedApp{std::move(*category), std::move(bundle)});
    }
    return none;
}

std::optional<ResolvedApp> resolve_zuzod_app(const fs::path& agent_apps_root, std::string_view app_id) {
    return look_up_zuzod_app(agent_apps_root, app_id).value_or(std::nullopt);
}

}  // namespace rediru
