/*
 * Reads the app catalog into memory, changes its listings there, writes it back under a change
 * guard, and judges app ids, folder names and bundles. A change runs from read_catalog through
 * catalog_relist_app or catalog_category_apps to write_catalog, which needs the same
 * LoadedCatalog: its length and times detect another writer, its raw bytes become the backup. The
 * functions in between touch only the JSON value, so nothing reaches the disk before
 * write_catalog. The bundle check stands apart from this path and reads just the first bytes of a
 * file.
 */
#include "catalog/catalog_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/fs.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "catalog/route_helpers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

using namespace catalog_routes;

constexpr std::string_view kChangedOnDisk = "catalog changed on disk since it was read (another writer active) — retry";

// stat(2) of a path; a path holding NUL (which the system would cut short) fails with EINVAL.
int stat_path(const fs::path& path, struct stat& st) {
    if (path.native().find('\0') != std::string::npos) return EINVAL;
    // The result is the errno value itself, 0 for success, so callers can test it directly and
    // still build an error text from it.
    return ::stat(path.c_str(), &st) == 0 ? 0 : errno;
}

// The failure of an atomic replace. Once the rename is done only durability is in doubt: the file
// already holds the new content, which is what the caller wanted.
bool replaced(const std::expected<void, fdn::ReplaceFailure>& r) {
    return r || r.error().step == fdn::ReplaceStep::sync_folder;
}

// `opened` lets the caller tell a bundle that could not be opened from one that opened but has no
// header; the return value is false for both.
bool starts_with_zip_header(int at_folder, const std::string& bundle, bool& opened) {
    opened = false;
    if (bundle.find('\0') != std::string::npos) return false;
    // Without waiting: a FIFO in the bundle's place opens and reads as no header, never as a wait.
    int fd = ::openat(at_folder, bundle.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    // Set before the file type is known: a folder or FIFO in the bundle's place is reported as a
    // bad zip, not as a missing bundle.
    opened = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    unsigned char head[4];
    std::size_t got = 0;
    // read may deliver fewer bytes than asked or be interrupted by a signal, so it repeats until
    // four bytes are there. End of file or an error leaves `got` below 4, which the final test
    // refuses; a 3-byte file fails that way.
    while (got < sizeof head) {
        ssize_t n = ::read(fd, head + got, sizeof head - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // "PK" followed by 3 and 4 is the signature of a zip's first local file header. An archive
    // without members starts with a different signature and does not pass.
    return got == sizeof head && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
}

}  // namespace

bool is_convention_category(std::string_view category) {
    const auto& known = kConventionCategories;
    return std::find(known.begin(), known.end(), category) != known.end();
}

fs::path catalog_path(const fs::path& agent_apps_root) { return agent_apps_root / "catalog-by-category.json"; }

fs::path bundle_path(const fs::path& agent_apps_root, std::string_view category, std::string_view app_id) {
    // Joins without checking: an absolute category or app id would replace what stands before it,
    // and ".." would climb out. Callers taking names from the catalog need is_folder_name or
    // is_app_category_folder first.
    return agent_apps_root / category / app_id / "app.zuzod";
}

fdn::Result<LoadedCatalog> read_catalog(const fs::path& path) {
    LoadedCatalog loaded;
    auto bytes = fdn::read_regular_file(path.native(), kCatalogBound);
    if (!bytes) return fdn::fail("read catalog: " + bytes.error().described(), shortage_status(bytes.error()));
    loaded.raw = std::move(*bytes);
    struct stat st {};
    if (int err = stat_path(path, st)) return fdn::fail("stat catalog: " + fdn::OsError::from_errno(err).described());
    loaded.modified_seconds = st.st_mtim.tv_sec;
    loaded.modified_nanoseconds = st.st_mtim.tv_nsec;
    loaded.length = static_cast<std::uint64_t>(st.st_size);
    // `raw` stays beside the parsed value because write_catalog later stores exactly these bytes
    // as the backup.
    auto value = fdn::json::parse(loaded.raw);
    if (!value) return fdn::fail(fdn::Error::context("catalog JSON", value.error()));
    loaded.value = std::move(*value);
    return loaded;
}

fdn::Result<> write_catalog(const fs::path& path, const LoadedCatalog& loaded, const Value& value) {
    struct stat st {};
    // A failed stat counts as a change too, so a catalog deleted since the read gives 409 and is
    // not created anew. The nanoseconds catch a rewrite of equal length within the same second.
    if (stat_path(path, st) != 0 || static_cast<std::uint64_t>(st.st_size) != loaded.length ||
        st.st_mtim.tv_sec != loaded.modified_seconds || st.st_mtim.tv_nsec != loaded.modified_nanoseconds)
        return fdn::fail(std::string(kChangedOnDisk), 409);

    fs::path backup = path;
    // Replaces only the last extension: "catalog-by-category.json" becomes
    // "catalog-by-category.json.bak".
    backup.replace_extension("json.bak");
    // The backup goes first, so that a failure here returns with the catalog still untouched.
    if (auto r = fdn::replace_file(backup.native(), loaded.raw); !replaced(r))
        return fdn::fail("write .bak: " + r.error().os.described(), shortage_status(r.error().os, 500));

    std::string text = fdn::json::to_indented(value);
    text += '\n';
    fdn::ReplaceOptions keep_mode;
    // The mask drops the file type bits and keeps the permissions: 0100640 becomes 0640. The
    // replacement is a new file, so the mode has to be handed over.
    keep_mode.mode = st.st_mode & 07777;
    if (auto r = fdn::replace_file(path.native(), text, keep_mode); !replaced(r))
        return fdn::fail("write catalog: " + r.error().os.described(), shortage_status(r.error().os, 500));
    // `loaded` still describes the replaced file; a further write needs a fresh read_catalog.
    return {};
}

fdn::Result<> catalog_category_apps(Value& catalog, std::string_view category_id, Value entry) {
    std::vector<CatalogListing> listings;
    listings.push_back(CatalogListing{std::string(category_id), std::move(entry)});
    return catalog_relist_app(catalog, std::move(listings));
}

fdn::Result<> catalog_relist_app(Value& catalog, std::vector<CatalogListing> listings) {
    Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return fdn::fail("catalog has no categories array");
    // Against the catalog as it was, so that the listings of one app do not refuse one another.
    for (const CatalogListing& listing : listings) {
        const std::string* id_text = string_member(listing.entry, "appId");
        const std::string app_id = id_text ? *id_text : std::string();
        for (const Value& category : categories->as_array()) {
            const Value* apps = category.find("apps");
            if (!apps || !apps->is_array()) continue;
            for (const Value& app : apps->as_array()) {
                const std::string* other = string_member(app, "appId");
                // Ids are compared across all categories, not just the target one.
                if (other && *other == app_id) return fdn::fail("appId '" + app_id + "' already present in catalog");
            }
        }
    }
    for (CatalogListing& listing : listings) {
        Value* apps = nullptr;
        for (Value& category : categories->as_array()) {
            const std::string* id = string_member(category, "id");
            // When several categories share an id, the first one receives the listing.
            if (!id || *id != listing.category) continue;
            apps = category.find("apps");
            if (!apps || !apps->is_array())
                return fdn::fail("category '" + listing.category + "' has no apps array");
            break;
        }
        if (!apps) return fdn::fail("category '" + listing.category + "' not in catalog");
        apps->push(std::move(listing.entry));
        // Sorted after each push, so two listings going to the same category both end up in place.
        sort_category_apps(apps->as_array());
    }
    // Recounted from the whole catalog instead of raised by the number added, which also corrects
    // a stale count.
    update_catalog_count(catalog);
    return {};
}

void update_catalog_count(Value& catalog) {
    if (!catalog.is_object()) return;
    std::uint64_t count = 0;
    if (const Value* categories = catalog.find("categories"); categories && categories->is_array()) {
        for (const Value& category : categories->as_array()) {
            const Value* apps = category.find("apps");
            // Counts listings, not distinct apps: an app listed in two categories adds 2.
            // Categories without an apps array add nothing.
            if (apps && apps->is_array()) count += apps->as_array().size();
        }
    }
    catalog.set("count", count);
}

// Gives the id of the listing category, which can differ from the folder entry_category names when
// the entry has its own "category".
std::optional<std::string> catalog_app_category(const Value& catalog, std::string_view app_id) {
    const Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return std::nullopt;
    for (const Value& category : categories->as_array()) {
        const Value* apps = category.find("apps");
        if (!apps || !apps->is_array()) continue;
        for (const Value& app : apps->as_array()) {
            const std::string* id = string_member(app, "appId");
            if (!id || *id != app_id) continue;
            const std::string* category_id = string_member(category, "id");
            if (!category_id) return std::nullopt;
            return *category_id;
        }
    }
    return std::nullopt;
}

bool is_valid_app_id(std::string_view app_id) {
    // The empty test must come first, since front() and back() are undefined on an empty view.
    // Inner hyphens may repeat: "a--b" passes, "-a" does not.
    if (app_id.empty() || app_id.front() == '-' || app_id.back() == '-') return false;
    return std::all_of(app_id.begin(), app_id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::optional<std::string> entry_category(const Value& entry, std::string_view listed_under) {
    const Value* own = entry.find("category");
    if (!own) return std::string(listed_under);
    // A "category" that is present but not a text does not fall back to the listing's category.
    if (!own->is_string()) return std::nullopt;
    return own->as_string();
}

bool is_folder_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_app_category_folder(std::string_view name) {
    return is_folder_name(name) && name != "_archive" && name != "_incoming";
}

std::vector<std::string> check_app_bundle(const fs::path& agent_apps_root, std::string_view category,
                                          std::string_view app_id) {
    // AT_FDCWD makes a relative root resolve against the working directory; an absolute path
    // ignores it.
    return check_app_bundle(AT_FDCWD, bundle_path(agent_apps_root, category, app_id).native(), category, app_id);
}

// Only `bundle` locates the file; `category` and `app_id` are judged as names, so the caller must
// pass ones that match that path. The checks do not stop at the first problem: an unknown
// category, the id "My_App" and a missing file give three entries.
std::vector<std::string> check_app_bundle(int at_folder, const std::string& bundle, std::string_view category,
                                          std::string_view app_id) {
    std::vector<std::string> problems;
    if (!is_convention_category(category))
        problems.push_back("类目 '" + std::string(category) + "' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general");
    if (!is_valid_app_id(app_id)) problems.push_back("appId '" + std::string(app_id) + "' 不是 ASCII kebab-case");
    bool opened = false;
    bool zip = starts_with_zip_header(at_folder, bundle, opened);
    if (!opened) problems.emplace_back("缺 app.zuzod bundle（约定：<category>/<app-id>/app.zuzod）");
    else if (!zip) problems.emplace_back("app.zuzod 不是有效 zip bundle（缺 PK 头 / 空文件）");
    return problems;
}

}  // namespace rediru
