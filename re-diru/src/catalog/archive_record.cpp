#include "catalog/archive_record.hpp"

#include <algorithm>
#include <system_error>

#include "catalog/curation_steps.hpp"
#include "catalog/route_helpers.hpp"
#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

using namespace catalog_routes;

bool holds_archived_app(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::is_regular_file(entry_file_of(folder), ec);
}

// The first archive-root folder holding a copy of the app; none when the root cannot be listed. A
// listing cut short for want of descriptors or memory fails (503): the copy may be in what it did not
// see.
fdn::Result<std::optional<std::string>> first_copy(const fs::path& archive, const std::string& app_id) {
    std::error_code ec;
    for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string category = it->path().filename().string();
        // Only a folder the archive could have made: a category id is UTF-8 text.
        if (fdn::is_valid_utf8(category) && is_app_category_folder(category) && holds_archived_app(it->path() / app_id))
            return std::optional(category);
    }
    if (ec && shortage_status(ec.value()) == 503)
        return fdn::fail("cannot list " + path_text(archive) + ": " + os_error_text(ec), 503);
    return std::optional<std::string>();
}

// The "folders" and "listings" of an entry file that has them, else the entry under `category`.
std::optional<ArchiveRecord> record_of(const Value& document, const std::string& category, const Value& entry) {
    const Value* folders = document.find("folders");
    const Value* listings = document.find("listings");
    ArchiveRecord record;
    if (!folders && !listings) {
        record.folders.push_back(category);
        record.listings.push_back(CatalogListing{category, entry});
        return record;
    }
    if (!folders || !folders->is_array() || !listings || !listings->is_array() || listings->as_array().empty())
        return std::nullopt;
    for (const Value& folder : folders->as_array()) {
        // Folders that would lead out of the root, into the service's own folders or twice to one
        // place are no record this service wrote.
        if (!folder.is_string() || !is_app_category_folder(folder.as_string())) return std::nullopt;
        if (std::find(record.folders.begin(), record.folders.end(), folder.as_string()) != record.folders.end())
            return std::nullopt;
        record.folders.push_back(folder.as_string());
    }
    if (std::find(record.folders.begin(), record.folders.end(), category) == record.folders.end()) return std::nullopt;
    for (const Value& listing : listings->as_array()) {
        const std::string* listed_under = string_member(listing, "category");
        const Value* listed = listing.find("entry");
        if (!listed_under || !listed || listed->is_null()) return std::nullopt;
        record.listings.push_back(CatalogListing{*listed_under, *listed});
    }
    return record;
}

// The copy of `app_id` that `category` of the archive root holds, read from its entry file.
fdn::Result<ArchivedCopy> read_copy(const fs::path& archive, const std::string& app_id, const std::string& category) {
    ArchivedCopy copy;
    copy.category = category;
    copy.entry_file = entry_file_of(archive / category / app_id);
    const std::string shown = path_text(copy.entry_file);

    auto bytes = fdn::read_regular_file(copy.entry_file.native(), kEntryFileBound);
    if (!bytes)
        return fdn::fail(failed("read " + shown + ": " + os_error_text(bytes.error()), shortage_status(bytes.error(), 500)));
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail(failed("read " + shown + ": stream did not contain valid UTF-8"));
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!document) return fdn::fail(failed(fdn::Error::context("read " + shown, document.error())));
    const Value* entry = document->find("entry");
    if (!entry || entry->is_null()) return fdn::fail(failed(shown + " has no entry payload"));
    auto record = record_of(*document, copy.category, *entry);
    if (!record) return fdn::fail(failed(shown + " holds a malformed archive record"));
    for (const auto& folder : record->folders)
        if (!holds_archived_app(archive / folder / app_id))
            return fdn::fail(failed("archived copy of '" + app_id + "' is incomplete: " +
                                        path_text(archive / folder / app_id) + " missing",
                                    409));
    copy.record = std::move(*record);
    return copy;
}

}  // namespace

std::string archive_record_text(const std::string& folder, const Value& entry, const ArchiveRecord& record) {
    Value document = Value::object().set("category", folder).set("entry", entry);
    // The earlier form says all there is when the app was listed once, under its one folder's category.
    const bool plain = record.folders.size() == 1 && record.listings.size() == 1 &&
                       record.folders[0] == folder && record.listings[0].category == folder;
    if (!plain) {
        Value folders = Value::array();
        for (const auto& f : record.folders) folders.push(f);
        Value listings = Value::array();
        for (const auto& listing : record.listings)
            listings.push(Value::object().set("category", listing.category).set("entry", listing.entry));
        document.set("folders", std::move(folders)).set("listings", std::move(listings));
    }
    return fdn::json::to_indented(document);
}

fdn::Result<ArchivedCopy> find_archived_copy(const fs::path& archive, const std::string& app_id) {
    auto category = TRY(first_copy(archive, app_id));
    if (!category) return fdn::fail(failed("'" + app_id + "' not found in " + path_text(archive), 404));
    return read_copy(archive, app_id, *category);
}

fdn::Result<std::vector<std::string>> restorable_folders(const fs::path& archive, const std::string& app_id) {
    auto first = TRY(first_copy(archive, app_id));
    if (!first) return std::vector<std::string>();
    auto copy = read_copy(archive, app_id, *first);
    if (copy) return std::move(copy->record.folders);
    if (is_service_shortage(copy.error())) return fdn::fail(std::move(copy.error()));
    if (copy.error().status == 409) return std::vector<std::string>();
    return std::vector<std::string>{std::move(*first)};
}

}  // namespace rediru
