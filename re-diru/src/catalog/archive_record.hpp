#pragma once
// The entry file beside an archived app folder, "<archive root>/<category>/<appId>.catalog-entry.json",
// and which archived copy of an app a restore brings back.
//
// The file is {"category": <the folder's category>, "entry": <a catalog entry>}: the app was listed
// once, under the category whose folder held it. When that cannot say how the app was listed (it was
// listed more than once, or under another category than its folder's, or had folders in several
// categories), the file also holds "folders", the category folders the archive moved together, and
// "listings", every listing it took out of the catalog ({"category", "entry"}, in catalog order); every
// entry file of that archive then holds the same two. A file without them is read as it always was:
// the entry, listed under the folder's category, and that folder alone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_file.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace rediru {

struct ArchiveRecord {
    std::vector<std::string> folders;      // the category folders moved together
    std::vector<CatalogListing> listings;  // the listings taken out of the catalog
};

// The text of the entry file of the folder in category `folder`; `entry` is its "entry" member.
std::string archive_record_text(const std::string& folder, const fdn::json::Value& entry, const ArchiveRecord& record);

// The copy of `app_id` a restore brings back, read from the archive root alone.
struct ArchivedCopy {
    std::string category;  // the archive-root folder it was found in first
    std::filesystem::path entry_file;
    ArchiveRecord record;  // every folder of it is there, with its entry file
};
// The first archive-root folder, in listing order, that is an app category folder and holds the app's
// folder and its entry file (a file), with the record that file holds. Failures: 404 "'<id>' not found
// in <archive root>"; 503 "cannot list <archive root>: ..." or "read <file>: ..." when the archive
// root or the entry file could not be read for want of descriptors or memory (the service's
// shortage); 500 "read <file>: ..." for an entry file that cannot be read or parsed; 500
// "<file> has no entry payload"; 500 "<file> holds a malformed archive record"; 409 "archived copy of
// '<id>' is incomplete: <folder> missing" when a folder archived together with it is gone.
fdn::Result<ArchivedCopy> find_archived_copy(const std::filesystem::path& archive, const std::string& app_id);

// The archive-root folders whose copy of `app_id` a restore would bring back, judged from the archive
// root alone: those of find_archived_copy; none when that copy is incomplete; the first copy alone
// when its entry file cannot be read (the restore takes it, and names what is wrong with it). Fails
// only with the service's shortage (503), as find_archived_copy does.
fdn::Result<std::vector<std::string>> restorable_folders(const std::filesystem::path& archive,
                                                         const std::string& app_id);

}  // namespace rediru
