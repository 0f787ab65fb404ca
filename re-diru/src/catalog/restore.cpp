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
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"
#include "catalog/route_helpers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

using namespace catalog_routes;

// One requested app: every folder archived together with its first copy, and every listing it had.
struct RestorePlanItem {
    std::vector<RestoredApp> folders;  // each with its entry file beside `from`
    std::vector<CatalogListing> listings;
};

fdn::Result<RestorePlanItem> plan_item(const fs::path& root, const fs::path& archive, const std::string& app_id) {
    ArchivedCopy copy = TRY(find_archived_copy(archive, app_id));
    RestorePlanItem item;
    for (const auto& category : copy.record.folders) {
        RestoredApp app{app_id, category, archive / category / app_id, root / category / app_id};
        if (something_at(app.to)) return fdn::fail(failed("restore dest already exists: " + path_text(app.to), 409));
        // Moved back, a link would lead elsewhere, or nowhere: the app would be listed but not found.
        if (!still_leads_there_when_moved(app.from, app.to))
            return fdn::fail(failed("archived dir " + path_text(app.from) +
                                        " is a relative link that would not lead to its folder once restored",
                                    409));
        item.folders.push_back(std::move(app));
    }
    item.listings = std::move(copy.record.listings);
    return item;
}

// Steps 2 to 8 of the restore, on the blocking pool, holding the catalog writers' lock and the
// lock of catalog changes.
fdn::Result<Value> restore_apps(CatalogContext& ctx, const std::vector<std::string>& ids) {
    const fs::path root = ctx.agent_apps_root;
    const fs::path archive = archive_root(root);
    if (auto settled = settle_left_changes(root); !settled) return fdn::fail(failed(std::move(settled.error())));
    std::vector<RestorePlanItem> plan;
    for (const auto& id : ids) plan.push_back(TRY(plan_item(root, archive, id)));

    const fs::path catalog_file = catalog_path(root);
    auto loaded = read_catalog(catalog_file);
    if (!loaded) return fdn::fail(failed(std::move(loaded.error())));
    // Changed in place: the write needs only the bytes read, and over a large catalog a copy costs
    // about as much as the read.
    Value catalog = std::move(loaded->value);
    for (auto& item : plan)
        if (auto added = catalog_relist_app(catalog, std::move(item.listings)); !added)
            return fdn::fail(failed(std::move(added.error()), 409));
    // Refused by a stop that has reached its refusal moment meanwhile before anything moves, with
    // nothing to undo, rather than at its write.
    if (ctx.stop.too_late()) return fdn::fail(fdn::http::runtime_stopping_error());

    // Moved back but not yet listed, an app could be neither restored again nor installed anew: a
    // kill before the catalog's write is undone, one after it has its entry files removed.
    CatalogChange change;
    for (const auto& item : plan) {
        for (const auto& app : item.folders) {
            change.app_ids.push_back(app.app_id);
            change.moves.push_back({app.from, app.to});
            change.remove_on_done.push_back(entry_file_of(app.from));
        }
    }
    TRY(record_catalog_change(root, change));

    std::vector<FolderMove> moved;
    for (const auto& item : plan) {
        for (const auto& app : item.folders) {
            if (auto renamed = rename_path(app.from, app.to); !renamed) {
                move_back(moved);
                clear_catalog_change(root);
                return fdn::fail(failed(fdn::Error::followed(
                    fdn::Error::context("move " + path_text(app.from) + " failed", std::move(renamed.error())),
                    " (already-moved dirs rolled back)")));
            }
            moved.push_back({app.from, app.to});
            fdn::crash_point("catalog.restore.moved");
        }
    }

    if (auto written = write_changed_catalog(ctx, catalog_file, *loaded, catalog); !written) {
        move_back(moved);
        clear_catalog_change(root);
        if (fdn::http::is_runtime_stopping(written.error())) return fdn::fail(std::move(written.error()));
        return fdn::fail(fdn::Error::followed(std::move(written.error()), " (dir moves rolled back)"));
    }

    fdn::crash_point("catalog.restore.written");
    std::vector<RestoredApp> restored;
    for (auto& item : plan) {
        for (auto& app : item.folders) {
            std::error_code ignored;
            fs::remove(entry_file_of(app.from), ignored);
            fdn::crash_point("catalog.restore.entry-removed");
            restored.push_back(std::move(app));
        }
    }
    clear_catalog_change(root);
    return Value::object().set("ok", true).set("restored", Value(format_restore_items(restored)));
}

}  // namespace

fdn::http::Task<fdn::Result<Value>> restore_catalog_apps(CatalogContext& ctx, std::vector<std::string> app_ids) {
    auto ids = checked_app_ids(std::move(app_ids));
    if (!ids) co_return fdn::fail(std::move(ids.error()));
    auto locks = co_await lock_catalog_changes(ctx);
    if (!locks) co_return fdn::fail(std::move(locks.error()));
    co_return co_await fdn::http::try_run_blocking([&] { return restore_apps(ctx, *ids); });
}

}  // namespace rediru
