#include <system_error>

#include "catalog/catalog_file.hpp"
#include "catalog/change_journal.hpp"
#include "foundation/crash_point.hpp"
#include "catalog/curation.hpp"
#include "catalog/curation_steps.hpp"
#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"
#include "catalog/route_helpers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

using namespace catalog_routes;

struct RestorePlanItem {
    RestoredApp app;
    fs::path entry_file;
    Value entry;
};


// The first archive-root category folder, in listing order, that holds both the app's folder and
// its entry file (a file, not a folder).
std::optional<fs::path> find_archived(const fs::path& archive, const std::string& app_id) {
    std::error_code ec;
    fs::directory_iterator it(archive, ec), end;
    if (ec) return std::nullopt;
    for (; it != end; it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path folder = it->path() / app_id;
        std::error_code kind_error;
        if (fs::is_directory(folder, kind_error) && fs::is_regular_file(entry_file_of(folder), kind_error))
            return it->path().filename();
    }
    return std::nullopt;
}

fdn::Result<RestorePlanItem> plan_item(const fs::path& root, const fs::path& archive, const std::string& app_id) {
    auto category = find_archived(archive, app_id);
    if (!category) return fdn::fail(failed("'" + app_id + "' not found in " + path_text(archive), 404));
    RestorePlanItem item;
    item.app = RestoredApp{app_id, path_text(*category), archive / *category / app_id, root / *category / app_id};
    item.entry_file = entry_file_of(item.app.from);
    const std::string shown = path_text(item.entry_file);

    auto bytes = fdn::read_regular_file(item.entry_file.native(), kEntryFileBound);
    if (!bytes) return fdn::fail(failed("read " + shown + ": " + os_error_text(bytes.error())));
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail(failed("read " + shown + ": stream did not contain valid UTF-8"));
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!document) return fdn::fail(failed(fdn::Error::context("read " + shown, document.error())));
    const Value* entry = document->find("entry");
    if (!entry || entry->is_null()) return fdn::fail(failed(shown + " has no entry payload"));
    item.entry = *entry;

    if (something_at(item.app.to))
        return fdn::fail(failed("restore dest already exists: " + path_text(item.app.to), 409));
    return item;
}

// Steps 2 to 8 of the restore, on the blocking pool, under the catalog writers' lock.
fdn::Result<Value> restore_apps(CatalogContext& ctx, const std::vector<std::string>& ids) {
    const fs::path root = ctx.agent_apps_root;
    const fs::path archive = archive_root(root);
    if (auto settled = settle_catalog_change(root); !settled) return fdn::fail(failed(std::move(settled.error())));
    std::vector<RestorePlanItem> plan;
    for (const auto& id : ids) plan.push_back(TRY(plan_item(root, archive, id)));

    const fs::path catalog_file = catalog_path(root);
    auto loaded = read_catalog(catalog_file);
    if (!loaded) return fdn::fail(failed(std::move(loaded.error())));
    Value catalog = loaded->value;
    for (auto& item : plan)
        if (auto added = catalog_category_apps(catalog, item.app.category, item.entry); !added)
            return fdn::fail(failed(std::move(added.error()), 409));

    // Moved back but not yet listed, an app could be neither restored again nor installed anew: a
    // kill before the catalog's write is undone, one after it has its entry files removed.
    CatalogChange change;
    for (const auto& item : plan) {
        change.app_ids.push_back(item.app.app_id);
        change.moves.push_back({item.app.from, item.app.to});
        change.remove_on_done.push_back(item.entry_file);
    }
    TRY(record_catalog_change(root, change));

    std::vector<FolderMove> moved;
    for (const auto& item : plan) {
        if (auto renamed = rename_path(item.app.from, item.app.to); !renamed) {
            move_back(moved);
            clear_catalog_change(root);
            return fdn::fail(failed(fdn::Error::followed(
                fdn::Error::context("move " + path_text(item.app.from) + " failed", std::move(renamed.error())),
                " (already-moved dirs rolled back)")));
        }
        moved.push_back({item.app.from, item.app.to});
        fdn::crash_point("catalog.restore.moved");
    }

    if (ctx.after_catalog_read) ctx.after_catalog_read();
    if (auto written = write_catalog(catalog_file, *loaded, catalog); !written) {
        move_back(moved);
        clear_catalog_change(root);
        return fdn::fail(fdn::Error::followed(std::move(written.error()), " (dir moves rolled back)"));
    }

    fdn::crash_point("catalog.restore.written");
    std::vector<RestoredApp> restored;
    for (auto& item : plan) {
        std::error_code ignored;
        fs::remove(item.entry_file, ignored);
        fdn::crash_point("catalog.restore.entry-removed");
        restored.push_back(std::move(item.app));
    }
    clear_catalog_change(root);
    return Value::object().set("ok", true).set("restored", Value(format_restore_items(restored)));
}

}  // namespace

fdn::http::Task<fdn::Result<Value>> restore_catalog_apps(CatalogContext& ctx, std::vector<std::string> app_ids) {
    auto ids = checked_app_ids(std::move(app_ids));
    if (!ids) co_return fdn::fail(std::move(ids.error()));
    auto writers = co_await ctx.catalog_writers.lock();
    co_return co_await fdn::http::try_run_blocking([&] { return restore_apps(ctx, *ids); });
}

}  // namespace rediru
