#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <system_error>

#include "catalog/archive_record.hpp"
#include "catalog/catalog_file.hpp"
#include "catalog/catalog_stop.hpp"
#include "catalog/change_journal.hpp"
#include "catalog/change_lock.hpp"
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

// One entry taken out of the catalog copy, with the id of the category it was listed under (the empty
// text when that has none). `relistable` is false when a restore could not list it there again: the
// category has no text id, or an earlier category has the same one.
struct TakenOut {
    std::string listed_under;
    bool relistable = false;
    Value entry;
};

// The entries taken out of the catalog copy, in catalog order.
std::vector<TakenOut> take_out_entries(Value& catalog, const std::vector<std::string>& ids) {
    std::vector<TakenOut> found;
    Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return found;
    std::vector<std::string> seen_ids;
    for (Value& category : categories->as_array()) {
        if (!category.is_object()) continue;
        const std::string* id = string_member(category, "id");
        const std::string listed_under = id ? *id : std::string();
        const bool relistable = id && std::find(seen_ids.begin(), seen_ids.end(), *id) == seen_ids.end();
        if (id) seen_ids.push_back(*id);
        Value* apps = category.find("apps");
        if (!apps || !apps->is_array()) continue;
        fdn::json::Array kept;
        for (Value& app : apps->as_array()) {
            const std::string* app_id = string_member(app, "appId");
            if (app_id && std::find(ids.begin(), ids.end(), *app_id) != ids.end())
                found.push_back(TakenOut{listed_under, relistable, std::move(app)});
            else
                kept.push_back(std::move(app));
        }
        apps->as_array() = std::move(kept);
    }
    return found;
}

// One requested app: its listings, and the category folders that hold it (of those its listings
// name), which move together.
struct AppArchive {
    std::string app_id;
    ArchiveRecord record;
    std::vector<Value> folder_entries;  // per folder, the entry its entry file keeps as "entry"
};

// The apps of the entries taken out, each checked so that a restore can undo its archive: every
// folder is a category folder (never the archive's or the uploads' own) and, when it is a link,
// still leads to its folder from the archive, every listing can be put back under the category it came
// from, and at least one folder is there.
fdn::Result<std::vector<AppArchive>> plan_apps(const fs::path& root, std::vector<TakenOut> found) {
    std::vector<AppArchive> apps;
    std::vector<std::vector<std::string>> named_folders;  // per app, every folder its listings name
    for (auto& taken : found) {
        const std::string app_id = *string_member(taken.entry, "appId");
        // The folder is the one the run routes find the app in.
        auto category = entry_category(taken.entry, taken.listed_under);
        if (!category) return fdn::fail(bad_request("category of appId '" + app_id + "' is not a text"));
        // The category is used as one folder below the root: anything else is refused before any move.
        if (!is_folder_name(*category))
            return fdn::fail(bad_request("category '" + *category + "' of appId '" + app_id +
                                         "' is not a single folder name"));
        if (!is_app_category_folder(*category))
            return fdn::fail(bad_request("category '" + *category + "' of appId '" + app_id +
                                         "' is a folder of the service's own"));
        if (!taken.relistable)
            return fdn::fail(bad_request("appId '" + app_id +
                                         "' is listed under a category that a restore cannot find again"));
        auto same = [&](const AppArchive& app) { return app.app_id == app_id; };
        auto it = std::find_if(apps.begin(), apps.end(), same);
        if (it == apps.end()) {
            apps.push_back(AppArchive{app_id, {}, {}});
            named_folders.emplace_back();
            it = std::prev(apps.end());
        }
        auto& named = named_folders[static_cast<std::size_t>(it - apps.begin())];
        if (std::find(named.begin(), named.end(), *category) == named.end()) {
            named.push_back(*category);
            // An app listed more than once with one category has one folder: its first entry is kept.
            std::error_code ec;
            const fs::path folder = root / *category / app_id;
            if (fs::is_directory(folder, ec)) {
                // A link moved into the archive would lead elsewhere, or nowhere: neither the archived
                // list nor a restore would find the app again.
                if (!still_leads_there_when_moved(folder, archive_root(root) / *category / app_id))
                    return fdn::fail(bad_request("app dir " + path_text(folder) +
                                                 " is a relative link that would not lead to its folder from the archive"));
                it->record.folders.push_back(*category);
                it->folder_entries.push_back(taken.entry);
            }
        }
        it->record.listings.push_back(CatalogListing{std::move(taken.listed_under), std::move(taken.entry)});
    }
    for (std::size_t i = 0; i < apps.size(); ++i)
        if (apps[i].record.folders.empty())
            return fdn::fail(bad_request("app dir missing: " + path_text(root / named_folders[i].front() / apps[i].app_id)));
    return apps;
}

// The archive-root folders that hold something under the app's name: its older archived copies. A
// listing cut short for want of descriptors or memory fails (503): a copy left unseen would stay in
// the archive root beside the new one.
fdn::Result<std::vector<fs::path>> older_copies(const fs::path& archive, const std::string& app_id) {
    std::vector<fs::path> categories;
    std::error_code ec;
    for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec))
        if (something_at(it->path() / app_id)) categories.push_back(it->path().filename());
    if (ec && shortage_status(ec.value()) == 503)
        return fdn::fail(fdn::Error::context("relocate stale archive snapshot for '" + app_id + "'",
                                             fdn::Error("cannot list " + path_text(archive) + ": " + os_error_text(ec), 503)));
    return categories;
}

// Moves every older archived folder of the app (in the `categories` older_copies found, with its entry
// file) into the superseded folder, so that the archive root holds only this archive of it and a
// restore brings back all of this archive and nothing else. An entry file without its folder is no
// archived copy: one in a category this archive writes to is replaced.
fdn::Result<> push_aside(const fs::path& root, const fs::path& archive, const std::string& stamp,
                         const std::string& app_id, const std::vector<fs::path>& categories) {
    auto refused = [&](fdn::Error why) {
        return fdn::fail(failed(fdn::Error::context("relocate stale archive snapshot for '" + app_id + "'", std::move(why))));
    };
    for (const auto& category : categories) {
        const fs::path aside = root / "_archive" / ("superseded-" + stamp) / category;
        const fs::path older = archive / category / app_id;
        if (auto made = fdn::create_folders(aside.native()); !made)
            return refused(fdn::Error(os_error_text(made.error()), shortage_status(made.error())));
        if (auto moved = rename_path(older, aside / app_id); !moved) return refused(std::move(moved.error()));
        if (something_at(entry_file_of(older)))
            if (auto moved = rename_path(entry_file_of(older), entry_file_of(aside / app_id)); !moved)
                return refused(std::move(moved.error()));
    }
    return {};
}

// Steps 2 to 10 of the archive, on the blocking pool, holding the catalog writers' lock and the
// lock of catalog changes.
fdn::Result<Value> archive_apps(CatalogContext& ctx, const std::vector<std::string>& ids) {
    const fs::path root = ctx.agent_apps_root;
    const fs::path catalog_file = catalog_path(root);
    if (auto settled = settle_left_changes(root); !settled) return fdn::fail(failed(std::move(settled.error())));
    auto loaded = read_catalog(catalog_file);
    if (!loaded) return fdn::fail(failed(std::move(loaded.error())));

    // Changed in place: the write needs only the bytes read, and over a large catalog a copy costs
    // about as much as the read.
    Value catalog = std::move(loaded->value);
    std::vector<TakenOut> found = take_out_entries(catalog, ids);
    std::vector<std::string> missing;
    for (const auto& id : ids)
        if (std::none_of(found.begin(), found.end(),
                         [&](const TakenOut& taken) { return *string_member(taken.entry, "appId") == id; }))
            missing.push_back(id);
    if (!missing.empty()) return fdn::fail(bad_request("appIds not in catalog: " + quoted_list(missing)));
    const std::vector<AppArchive> apps = TRY(plan_apps(root, std::move(found)));
    update_catalog_count(catalog);
    const std::string stamp = local_stamp(ctx.clock->now());

    // Refused by a stop that has reached its refusal moment meanwhile before anything moves, with
    // nothing to undo, rather than at its write.
    if (ctx.stop.too_late()) return fdn::fail(fdn::http::runtime_stopping_error());
    const fs::path archive = archive_root(root);
    // Every app's older copies are found before the first one is pushed aside.
    std::vector<std::vector<fs::path>> older;
    for (const auto& app : apps) older.push_back(TRY(older_copies(archive, app.app_id)));
    std::vector<ArchivedApp> plan;
    std::vector<std::string> entry_texts;
    for (std::size_t a = 0; a < apps.size(); ++a) {
        const AppArchive& app = apps[a];
        TRY(push_aside(root, archive, stamp, app.app_id, older[a]));
        for (std::size_t i = 0; i < app.record.folders.size(); ++i) {
            const std::string& category = app.record.folders[i];
            plan.push_back(ArchivedApp{root / category / app.app_id, archive / category / app.app_id, category,
                                       app.folder_entries[i]});
            entry_texts.push_back(archive_record_text(category, app.folder_entries[i], app.record));
        }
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
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const ArchivedApp& app = plan[i];
        auto undo = [&](fdn::Error why) {
            move_back(moved);
            clear_catalog_change(root);
            return fdn::fail(failed(fdn::Error::followed(
                fdn::Error::context("move " + path_text(app.from) + " failed", std::move(why)),
                " (already-moved dirs rolled back)")));
        };
        if (auto made = fdn::create_folders(app.to.parent_path().native()); !made)
            return undo(fdn::Error(os_error_text(made.error()), shortage_status(made.error())));
        if (auto renamed = rename_path(app.from, app.to); !renamed) return undo(std::move(renamed.error()));
        moved.push_back({app.from, app.to});
        fdn::crash_point("catalog.archive.moved");
        auto written = fdn::replace_file(entry_file_of(app.to).native(), entry_texts[i]);
        // Once renamed into place the file holds its content; only the folder's flush failed.
        if (!written && written.error().step != fdn::ReplaceStep::sync_folder)
            return undo(fdn::Error(os_error_text(written.error().os), shortage_status(written.error().os)));
        fdn::crash_point("catalog.archive.entry-written");
    }

    if (auto written = write_changed_catalog(ctx, catalog_file, *loaded, catalog); !written) {
        move_back(moved);
        clear_catalog_change(root);
        if (fdn::http::is_runtime_stopping(written.error())) return fdn::fail(std::move(written.error()));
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
    auto locks = co_await lock_catalog_changes(ctx);
    if (!locks) co_return fdn::fail(std::move(locks.error()));
    co_return co_await fdn::http::try_run_blocking([&] { return archive_apps(ctx, *ids); });
}

}  // namespace rediru
