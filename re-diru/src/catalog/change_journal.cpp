/*
 * Lets a catalog change survive the death of its process by keeping its plan on disk as JSON. The
 * change goes out through change_value and comes back through change_of, so the two must agree on
 * every key. Settling reads the record, then the catalog, and lets the catalog decide: a change it
 * shows gets its last removals, any other is reversed by undo. The record goes last in both cases.
 * The functions share no state in memory, only the files under the root, and take no lock
 * themselves.
 */
#include "catalog/change_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "catalog/catalog_file.hpp"
#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "service_core/os_error.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

// A copy of a replaced bundle ("<appId>-replaced-<stamp>[-<n>].zuzod") while it is written: "." and
// the copy's name, then this.
constexpr std::string_view kCopyPartSuffix = ".part";
constexpr std::string_view kBundleSuffix = ".zuzod";

// The record lists a few paths per app; a request names few apps.
constexpr std::size_t kChangeRecordBound = 4 * 1024 * 1024;

fs::path record_path(const fs::path& root) { return root / "_incoming" / ".catalog-change.json"; }

Value path_list(const std::vector<fs::path>& paths) {
    fdn::json::Array list;
    for (const auto& p : paths) list.emplace_back(p.native());
    return Value(std::move(list));
}

Value change_value(const CatalogChange& change) {
    fdn::json::Array ids;
    for (const auto& id : change.app_ids) ids.emplace_back(id);
    fdn::json::Array moves;
    for (const auto& m : change.moves)
        moves.push_back(Value::object().set("from", m.from.native()).set("to", m.to.native()));
    return Value::object()
        .set("adds", change.adds)
        .set("appIds", Value(std::move(ids)))
        .set("moves", Value(std::move(moves)))
        .set("removeOnUndo", path_list(change.remove_on_undo))
        .set("removeEmptyOnUndo", path_list(change.remove_empty_on_undo))
        .set("removeOnDone", path_list(change.remove_on_done));
}

// A missing list, or one that is not an array, gives an empty result, and items that are not text
// are skipped.
std::vector<std::string> texts_of(const Value& record, std::string_view name) {
    std::vector<std::string> out;
    if (const Value* list = record.find(name); list && list->is_array())
        for (const Value& item : list->as_array())
            if (item.is_string()) out.push_back(item.as_string());
    return out;
}

CatalogChange change_of(const Value& record) {
    CatalogChange change;
    const Value* adds = record.find("adds");
    // Only an explicit false makes a taking-out change; a missing or non-boolean value counts as
    // adding, the default of CatalogChange.
    change.adds = !adds || !adds->is_bool() || adds->as_bool();
    change.app_ids = texts_of(record, "appIds");
    if (const Value* moves = record.find("moves"); moves && moves->is_array())
        for (const Value& m : moves->as_array()) {
            const Value* from = m.find("from");
            const Value* to = m.find("to");
            // A move with only one usable end is dropped, since undo needs both paths.
            if (from && to && from->is_string() && to->is_string())
                change.moves.push_back({from->as_string(), to->as_string()});
        }
    for (auto& p : texts_of(record, "removeOnUndo")) change.remove_on_undo.emplace_back(std::move(p));
    for (auto& p : texts_of(record, "removeEmptyOnUndo")) change.remove_empty_on_undo.emplace_back(std::move(p));
    for (auto& p : texts_of(record, "removeOnDone")) change.remove_on_done.emplace_back(std::move(p));
    return change;
}

// Whether the catalog on disk shows the change: every app in it for an adding change, none for a
// taking-out one.
bool catalog_shows(const Value& catalog, const CatalogChange& change) {
    // One app that disagrees settles the answer: an adding change of a and b with only a in the
    // catalog is not shown, and is undone as a whole. With no app ids the change counts as shown.
    for (const auto& id : change.app_ids)
        if (catalog_app_category(catalog, id).has_value() != change.adds) return false;
    return true;
}

// Newest first matters when moves share a path: after A to B and then C to A, A must go back to C
// before B can return to A. A move is reversed only when its target exists and its source is free,
// so one never made, or already put back by an interrupted settling, is passed over.
void undo(const CatalogChange& change) {
    for (auto it = change.moves.rbegin(); it != change.moves.rend(); ++it)
        if (something_at(it->to) && !something_at(it->from)) (void)std::rename(it->to.c_str(), it->from.c_str());
    for (const auto& p : change.remove_on_undo) (void)::unlink(p.c_str());
    // A folder that still holds something stays, as rmdir refuses it. The list is taken in order,
    // so a nested folder must stand before its parent.
    for (const auto& p : change.remove_empty_on_undo) (void)::rmdir(p.c_str());
}

bool is_copy_part(std::string_view name) {
    // For example ".demo-replaced-1.zuzod.part" matches and ".demo.part" does not. The suffix is
    // tested first, so the length subtracted below cannot underflow.
    return name.starts_with('.') && name.ends_with(kCopyPartSuffix) &&
           name.substr(0, name.size() - kCopyPartSuffix.size()).ends_with(kBundleSuffix);
}

// Removes the copies of replaced bundles in the making (regular files only).
void remove_left_copies_in_the_making(const fs::path& root) {
    for_names_in_incoming(root, is_copy_part, [](int incoming, const char* name) {
        struct stat st {};
        if (::fstatat(incoming, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(incoming, name, 0);
    });
}

}  // namespace

void for_names_in_incoming(const fs::path& root, const std::function<bool(std::string_view)>& wanted,
                           const std::function<void(int, const char*)>& act) {
    // The root may be a link of the user's; "_incoming" below it is only ever a folder of ours, so a
    // link in its place is not followed and nothing is done there.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return;
    const int incoming = ::openat(root_fd, "_incoming", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(root_fd);
    if (incoming < 0) return;
    // On success the listing owns the descriptor and closedir closes it, so it is closed by hand
    // only on failure. The callback must neither close it nor keep it.
    DIR* listing = ::fdopendir(incoming);
    if (listing == nullptr) {
        ::close(incoming);
        return;
    }
    // Names are gathered before any is acted on, because the callback may remove entries and
    // readdir need not cope with a folder changing under it.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (wanted(entry->d_name)) names.emplace_back(entry->d_name);
    for (const auto& name : names) act(incoming, name.c_str());
    ::closedir(listing);
}

std::string replaced_copy_part_name(std::string_view copy_name) {
    return "." + std::string(copy_name) + std::string(kCopyPartSuffix);
}

fdn::Result<> settle_left_changes(const fs::path& root) {
    (void)fdn::remove_stale_temp_files(record_path(root).native());
    // Removals here are best effort; only the settling below can make the call fail.
    remove_left_copies_in_the_making(root);
    return settle_catalog_change(root);
}

fdn::Result<> record_catalog_change(const fs::path& root, const CatalogChange& change) {
    const fs::path path = record_path(root);
    // On either failure here the caller has no record to rely on and must not start its moves.
    if (auto made = fdn::create_folders(path.parent_path().native()); !made)
        return fdn::fail("create _incoming: " + made.error().described(), shortage_status(made.error(), 500));
    std::string text = fdn::json::to_indented(change_value(change));
    if (auto written = fdn::replace_file(path.native(), text); !written)
        return fdn::fail("write catalog change record: " + written.error().os.described(),
                         shortage_status(written.error().os, 500));
    fdn::crash_point("catalog.change.recorded");
    return {};
}

void clear_catalog_change(const fs::path& root) { (void)::unlink(record_path(root).c_str()); }

fdn::Result<> settle_catalog_change(const fs::path& root) {
    const fs::path path = record_path(root);
    auto bytes = fdn::read_regular_file(path.native(), kChangeRecordBound);
    if (!bytes) {
        // No record is the ordinary case and counts as success.
        if (bytes.error().not_found()) return {};
        return fdn::fail("read catalog change record: " + bytes.error().described(), shortage_status(bytes.error(), 500));
    }
    auto record = fdn::json::parse(*bytes);
    // A record cut short cannot be: it is replaced whole. One that does not read was not ours.
    if (!record || !record->is_object()) {
        clear_catalog_change(root);
        return {};
    }
    const CatalogChange change = change_of(*record);
    // Read before anything is touched, so a failure here leaves both the files and the record as
    // they were.
    auto loaded = read_catalog(catalog_path(root));
    if (!loaded) return fdn::fail(std::move(loaded.error()));
    if (catalog_shows(loaded->value, change)) {
        for (const auto& p : change.remove_on_done) (void)::unlink(p.c_str());
    } else {
        undo(change);
    }
    // Last on purpose: a process killed during the steps above leaves the record, and the next
    // settling goes through them again, passing over what is already done.
    clear_catalog_change(root);
    return {};
}

}  // namespace rediru
