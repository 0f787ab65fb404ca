#include <algorithm>
#include <cstdio>
#include <system_error>

#include "catalog/catalog_file.hpp"
#include "catalog/change_journal.hpp"
#include "foundation/crash_point.hpp"
#include "catalog/curation.hpp"
#include "catalog/curation_steps.hpp"
#include "foundation/fs.hpp"
#include "foundation/time.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"
#include "catalog/route_helpers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

using namespace catalog_routes;

constexpr std::string_view kArchiveRoot = "_archive/curated-out-20260710";


// ["a", "b"]: the ids are kebab-case, so none needs an escape.
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string text = "[";
    for (const auto& id : ids) text += (text.size() > 1 ? ", \"" : "\"") + id + "\"";
    return text + "]";
}

// "%Y%m%d-%H%M%S" of the local time.
std::string local_stamp(Instant now) {
    const fdn::CivilTime c = fdn::local_civil(now);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return text;
}

// The entries taken out of the catalog copy, with the ids of the categories they were listed under, in
// catalog order.
std::vector<ArchivedApp> take_out_entries(Value& catalog, const std::vector<std::string>& ids) {
    std::vector<ArchivedApp> found;
    Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return found;
    for (Value& category : categories->as_array()) {
        if (!category.is_object()) continue;
        const std::string* id = string_member(category, "id");
        const std::string category_id = id ? *id : std::string();
        Value* apps = category.find("apps");
        if (!apps || !apps->is_array()) continue;
        fdn::json::Array kept;
        for (Value& app : apps->as_array()) {
            const std::string* app_id = string_member(app, "appId");
            if (app_id && std::find(ids.begin(), ids.end(), *app_id) != ids.end())
                found.push_back(ArchivedApp{{}, {}, category_id, std::move(app)});
            else
                kept.push_back(std::move(app));
        }
        apps->as_array() = std::move(kept);
    }
    return found;
}

bool found_app(const std::vector<ArchivedApp>& found, std::string_view app_id) {
    for (const auto& app : found) {
        const std::string* id = string_member(app.entry, "appId");
        if (id && *id == app_id) return true;
    }
    return false;
}

// Moves an older archived copy at `to`, and its entry file, into the superseded folder.
fdn::Result<> push_aside(const fs::path& root, const std::string& stamp, const ArchivedApp& app,
                         const std::string& app_id) {
    const fs::path aside = root / "_archive" / ("superseded-" + stamp) / app.category;
    auto refused = [&](fdn::Error why) {
        return fdn::fail(failed(fdn::Error::context("relocate stale archive snapshot for '" + app_id + "'", std::move(why))));
    };
    if (auto made = fdn::create_folders(aside.native()); !made) return refused(fdn::Error(os_error_text(made.error())));
    if (auto moved = rename_path(app.to, aside / app_id); !moved) return refused(std::move(moved.error()));
    if (something_at(entry_file_of(app.to)))
        if (auto moved = rename_path(entry_file_of(app.to), entry_file_of(aside / app_id)); !moved)
            return refused(std::move(moved.error()));
    return {};
}

std::string entry_file_text(const ArchivedApp& app) {
    return fdn::json::to_indented(Value::object().set("category", app.category).set("entry", app.entry));
}

// Steps 2 to 10 of the archive, on the blocking pool, under the catalog writers' lock.
fdn::Result<Value> archive_apps(CatalogContext& ctx, const std::vector<std::string>& ids) {
    const fs::path root = ctx.agent_apps_root;
    const fs::path catalog_file = catalog_path(root);
    if (auto settled = settle_catalog_change(root); !settled) return fdn::fail(failed(std::move(settled.error())));
    auto loaded = read_catalog(catalog_file);
    if (!loaded) return fdn::fail(failed(std::move(loaded.error())));

    Value catalog = loaded->value;
    std::vector<ArchivedApp> found = take_out_entries(catalog, ids);
    std::vector<std::string> missing;
    for (const auto& id : ids)
        if (!found_app(found, id)) missing.push_back(id);
    if (!missing.empty()) return fdn::fail(bad_request("appIds not in catalog: " + quoted_list(missing)));
    std::vector<ArchivedApp> plan;
    for (auto& app : found) {
        const std::string app_id = *string_member(app.entry, "appId");
        // The folder is the one the run routes find the app in.
        auto category = entry_category(app.entry, app.category);
        if (!category) return fdn::fail(bad_request("category of appId '" + app_id + "' is not a text"));
        // The category is used as one folder below the root: anything else is refused before any move.
        if (!is_folder_name(*category))
            return fdn::fail(bad_request("category '" + *category + "' of appId '" + app_id +
                                         "' is not a single folder name"));
        // An app listed twice (in one category, or in two whose entries name the same one) has one
        // folder: it moves once, its first entry goes into its entry file, and every listing leaves.
        auto same = [&](const ArchivedApp& planned) {
            return planned.category == *category && *string_member(planned.entry, "appId") == app_id;
        };
        if (std::any_of(plan.begin(), plan.end(), same)) continue;
        app.category = std::move(*category);
        plan.push_back(std::move(app));
    }
    update_catalog_count(catalog);
    const std::string stamp = local_stamp(ctx.clock->now());

    const fs::path archive = archive_root(root);
    for (auto& app : plan) {
        const std::string app_id = *string_member(app.entry, "appId");
        app.from = root / app.category / app_id;
        std::error_code ec;
        if (!fs::is_directory(app.from, ec)) return fdn::fail(bad_request("app dir missing: " + path_text(app.from)));
        app.to = archive / app.category / app_id;
        if (something_at(app.to)) TRY(push_aside(root, stamp, app, app_id));
    }

    // Moved out but still listed, an app could be neither archived again nor restored: a kill
    // before the catalog's write is undone.
    CatalogChange change;
    change.adds = false;
    for (const auto& app : plan) {
        change.app_ids.push_back(*string_member(app.entry, "appId"));
        change.moves.push_back({app.from, app.to});
        change.remove_on_undo.push_back(entry_file_of(app.to));
    }
    TRY(record_catalog_change(root, change));

    std::vector<FolderMove> moved;
    for (const auto& app : plan) {
        auto undo = [&](fdn::Error why) {
            move_back(moved);
            clear_catalog_change(root);
            return fdn::fail(failed(fdn::Error::followed(
                fdn::Error::context("move " + path_text(app.from) + " failed", std::move(why)),
                " (already-moved dirs rolled back)")));
        };
        if (auto made = fdn::create_folders(app.to.parent_path().native()); !made)
            return undo(fdn::Error(os_error_text(made.error())));
        if (auto renamed = rename_path(app.from, app.to); !renamed) return undo(std::move(renamed.error()));
        moved.push_back({app.from, app.to});
        fdn::crash_point("catalog.archive.moved");
        auto written = fdn::replace_file(entry_file_of(app.to).native(), entry_file_text(app));
        // Once renamed into place the file holds its content; only the folder's flush failed.
        if (!written && written.error().step != fdn::ReplaceStep::sync_folder)
            return undo(fdn::Error(os_error_text(written.error().os)));
        fdn::crash_point("catalog.archive.entry-written");
    }

    if (ctx.after_catalog_read) ctx.after_catalog_read();
    if (auto written = write_catalog(catalog_file, *loaded, catalog); !written) {
        move_back(moved);
        clear_catalog_change(root);
        return fdn::fail(fdn::Error::followed(std::move(written.error()), " (dir moves rolled back)"));
    }
    fdn::crash_point("catalog.archive.written");
    clear_catalog_change(root);

    fs::path backup = catalog_file;
    backup.replace_extension("json.bak");
    return Value::object()
        .set("archiveRoot", path_text(archive))
        .set("archived", Value(archived_entry_json(plan)))
        .set("catalogBak", path_text(backup))
        .set("ok", true);
}

}  // namespace

fs::path archive_root(const fs::path& agent_apps_root) { return agent_apps_root / kArchiveRoot; }

fdn::http::Task<fdn::Result<Value>> archive_catalog_apps(CatalogContext& ctx, std::vector<std::string> app_ids) {
    auto ids = checked_app_ids(std::move(app_ids));
    if (!ids) co_return fdn::fail(std::move(ids.error()));
    auto writers = co_await ctx.catalog_writers.lock();
    co_return co_await fdn::http::try_run_blocking([&] { return archive_apps(ctx, *ids); });
}

}  // namespace rediru
