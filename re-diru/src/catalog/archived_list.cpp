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
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

// The entry file's /entry/title when it is a text; null on any failure on the way.
Value archived_title(const fs::path& entry_file) {
    auto bytes = fdn::read_regular_file(entry_file.native(), kEntryFileBound);
    if (!bytes || !fdn::is_valid_utf8(*bytes)) return Value();
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!document) return Value();
    const Value* entry = document->find("entry");
    const Value* title = entry ? entry->find("title") : nullptr;
    return title && title->is_string() ? *title : Value();
}

// The folders directly in `folder`, links followed, in listing order; none when it cannot be listed.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return found;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code kind_error;
        if (fs::is_directory(it->path(), kind_error)) found.push_back(it->path());
    }
    return found;
}

}  // namespace

Value list_archived_apps(const fs::path& agent_apps_root) {
    const fs::path archive = archive_root(agent_apps_root);
    std::vector<Value> items;
    // Per app id, the folders a restore of it brings back: a copy it would not take (a second one
    // elsewhere, one of an incomplete archive) is no copy a restore can bring back.
    std::map<std::string, std::vector<std::string>, std::less<>> restorable;
    for (const fs::path& category : subfolders(archive)) {
        for (const fs::path& app : subfolders(category)) {
            const fs::path entry_file = entry_file_of(app);
            const std::string app_id = app.filename().string();
            auto known = restorable.find(app_id);
            if (known == restorable.end())
                known = restorable.emplace(app_id, restorable_folders(archive, app_id)).first;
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
                                .set("title", archived_title(entry_file)));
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
