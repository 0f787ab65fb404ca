#pragma once
// The catalog of installed apps, "catalog-by-category.json" in the agent-apps root, and where each
// app's bundle lies: "<root>/<category>/<appId>/app.zuzod". The catalog is a generic JSON value (its
// members are written back sorted by name, unknown ones kept); nothing of it stays in memory between
// requests.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru {

// The categories uploads may go to, in their order.
inline constexpr std::array<std::string_view, 3> kConventionCategories = {"1-riva-zudavor", "2-lw-codegen",
                                                                          "3-general"};
bool is_convention_category(std::string_view category);

std::filesystem::path catalog_path(const std::filesystem::path& agent_apps_root);
std::filesystem::path bundle_path(const std::filesystem::path& agent_apps_root, std::string_view category,
                                  std::string_view app_id);

// The catalog as read, with the change guard of its later write: the file's length and
// modification time from one metadata read made after the bytes were read.
struct LoadedCatalog {
    std::string raw;
    fdn::json::Value value;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t length = 0;
};

// "read catalog: <os text>", "stat catalog: <os text>" or "catalog JSON: <reader text>".
fdn::Result<LoadedCatalog> read_catalog(const std::filesystem::path& path);

// Writes `value` over the catalog read as `loaded`, keeping the bytes read in
// "catalog-by-category.json.bak". The file must still have the length and modification time it was
// read with, else 409 "catalog changed on disk since it was read (another writer active) — retry"
// and nothing is written. Failures of the writes: 500 "write .bak: ..." or "write catalog: ...".
// Both files are replaced atomically, so neither is ever left partly written.
fdn::Result<> write_catalog(const std::filesystem::path& path, const LoadedCatalog& loaded,
                            const fdn::json::Value& value);

// Adds `entry` to the category `category_id`, keeping its apps sorted by appId and the count right.
// Failures: "catalog has no categories array", "appId '<id>' already present in catalog",
// "category '<id>' not in catalog", "category '<id>' has no apps array".
fdn::Result<> catalog_category_apps(fdn::json::Value& catalog, std::string_view category_id, fdn::json::Value entry);

// One listing of an app: its entry and the id of the category it is listed under.
struct CatalogListing {
    std::string category;
    fdn::json::Value entry;
};
// Adds the listings of one app together, as catalog_category_apps adds one: none of their appIds may
// be listed before, and an app listed more than once (in one category or in several) is listed so
// again. The same failures, checked for every listing before any is added.
fdn::Result<> catalog_relist_app(fdn::json::Value& catalog, std::vector<CatalogListing> listings);

// Sets "count" to the number of app entries of all categories (the catalog must be an object).
void update_catalog_count(fdn::json::Value& catalog);

// The id of the first category listing the app; nothing when none does or that category's id is
// not a text.
std::optional<std::string> catalog_app_category(const fdn::json::Value& catalog, std::string_view app_id);

// The category whose folder holds an entry's app: the entry's own "category" when it has one (nothing
// when that is not a text), else the id of the category it is listed under. The run routes and the
// archive both read it here, so that the folder a run is found in is the folder an archive moves.
std::optional<std::string> entry_category(const fdn::json::Value& entry, std::string_view listed_under);

// A category whose folder may hold apps: one plain folder name that is not one of the service's own
// folders beside the categories ("_archive", "_incoming"), so that an app's folder is never the
// archive or the uploads' staging area, nor inside them.
bool is_app_category_folder(std::string_view name);

// ASCII kebab-case: a-z, 0-9 and "-", not empty, no "-" first or last.
bool is_valid_app_id(std::string_view app_id);

// One plain folder name: not empty, not "." or "..", no "/" and no NUL. A category or app id that
// the catalog names becomes a folder below the root only when it is one.
bool is_folder_name(std::string_view name);

// The problems of one app's bundle, in order: category outside the convention set, app id not
// kebab-case, bundle missing, bundle without the zip header. Empty when all is well.
std::vector<std::string> check_app_bundle(const std::filesystem::path& agent_apps_root, std::string_view category,
                                          std::string_view app_id);
// The same check with the bundle's path given relative to an open folder.
std::vector<std::string> check_app_bundle(int at_folder, const std::string& bundle, std::string_view category,
                                          std::string_view app_id);

}  // namespace rediru
