#include <algorithm>
#include <map>
#include <system_error>
#include <vector>

#include "catalog/archive_record.hpp"
#include "catalog/curation.hpp"
#include "catalog/curation_steps.hpp"
#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

// The entry file's /entry/title when it is a text; null on any failure on the way but the service's
// shortage (503): a title it could not read for want of descriptors or memory is not a missing one.
fdn::Result<Value> archived_title(const fs::path& entry_file) {
    auto bytes = fdn::read_regular_file(entry_file.native(), kEntryFileBound);
    if (!bytes && shortage_status(bytes.error()) == 503)
        return fdn::fail(bytes.error().in("cannot read " + path_text(entry_file)).with_status(503));
    if (!bytes || !fdn::is_valid_utf8(*bytes)) return Value();
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!document) return Value();
    const Value* entry = document->find("entry");
    const Value* title = entry ? entry->find("title") : nullptr;
    return title && title->is_string() ? *title : Value();
}

// The folders directly in `folder`, links followed, in listing order; none when it cannot be listed
// (it is not there yet). A listing cut short for want of descriptors or memory fails (503): an empty
// or shortened list would say the archive holds less than it does.
fdn::Result<std::vector<fs::path>> subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind_error;
        if (fs::is_directory(it->path(), kind_error)) found.push_back(it->path());
    }
    if (ec && shortage_status(ec.value()) == 503)
        return fdn::fail("cannot list " + path_text(folder) + ": " + os_error_text(ec), 503);
    return found;
}

}  // namespace

fdn::Result<Value> list_archived_apps(const fs::path& agent_apps_root) {
    const fs::path archive = archive_root(agent_apps_root);
    std::vector<Value> items;
    // Per app id, the folders a restore of it brings back: a copy it would not take (a second one
    // elsewhere, one of an incomplete archive) is no copy a restore can bring back.
    std::map<std::string, std::vector<std::string>, std::less<>> restorable;
    const std::vector<fs::path> categories = TRY(subfolders(archive));
    for (const fs::path& category : categories) {
        const std::vector<fs::path> apps = TRY(subfolders(category));
        for (const fs::path& app : apps) {
            const fs::path entry_file = entry_file_of(app);
            const std::string app_id = app.filename().string();
            auto known = restorable.find(app_id);
            if (known == restorable.end())
                known = restorable.emplace(app_id, TRY(restorable_folders(archive, app_id))).first;
            const auto& folders = known->second;
            // A relative link that would not lead to its folder from the live category is refused by
            // a restore too.
            const bool taken = std::find(folders.begin(), folders.end(), category.filename().string()) != folders.end() &&
                               still_leads_there_when_moved(app, agent_apps_root / category.filename() / app.filename());
            std::error_code ec;
            items.push_back(Value::object()
                                .set("appId", path_text(app.filename()))
                                .set("category", path_text(category.filename()))
                                .set("restorable", taken && fs::is_regular_file(entry_file, ec))
                                .set("title", TRY(archived_title(entry_file))));
        }
    }
    sort_archived_apps(items);
    const std::uint64_t count = items.size();
    return Value::object()
        .set("archiveRoot", path_text(archive))
        .set("count", count)
        .set("items", Value(std::move(items)))
        .set("ok", true);
}

}  // namespace rediru
