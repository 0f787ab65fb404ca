/*
 * Turns a folder of registration files into sorted distribution records plus one registry object
 * telling how the reading went. The member state indexes are built once, then the folder is walked
 * entry by entry; a file that passes its checks becomes a record, and one that does not becomes an
 * error entry while the walk goes on. Both the listing and the opening of files work through the
 * same folder descriptor, so paths serve only as text in the output. The failed count is taken
 * from the projected members, because state exists only there.
 */
#include "catalog/distributions.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "catalog/distribution_members.hpp"
#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/folder_listing.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

// The name's extension is "json": the text after its last dot, a dot that does not start the name.
bool is_registration_name(std::string_view name) {
    // "a.b.json" passes, since only the text after the last dot counts; ".json" does not, its dot
    // being at 0, nor does "a.JSON", as case matters.
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

Value registration_error(std::string file, std::string error) {
    return Value::object().set("error", std::move(error)).set("file", std::move(file));
}

// A registration file of the open folder, read as fdn::read_regular_file reads.
fdn::OsResult<std::string> read_registration(int folder, const std::string& name) {
    // O_NONBLOCK keeps a FIFO with a matching name from stalling the request at the open, and
    // O_NOCTTY keeps a terminal device from becoming the controlling one.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fdn::OsError::from_errno(errno));
    // The outcome is held until the descriptor is closed, so a failed read closes it as well.
    auto bytes = fdn::read_regular_fd(fd, kRegistrationBound);
    ::close(fd);
    return bytes;
}

// The registration's record, or why it cannot be used.
fdn::Result<Value> distribution_record(int folder, const std::string& name, const fs::path& file,
                                       const StateIndexes& indexes) {
    // The checks run in a fixed order and the first that fails gives the file's only error text.
    auto bytes = read_registration(folder, name);
    if (!bytes) return fdn::fail(os_error_text(bytes.error()));
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail("stream did not contain valid UTF-8");
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!document) return fdn::fail(fdn::Error::context("registration JSON", document.error()));

    // The text comes back trimmed, so white space around the schema name is accepted; the
    // comparison after it is exact.
    const auto schema = first_text(*document, {"schemaVersion"});
    if (!schema) return fdn::fail("schemaVersion is required");
    if (*schema != kDistributionSchema)
        return fdn::fail("unexpected schemaVersion '" + *schema + "' (want '" + std::string(kDistributionSchema) +
                         "')");
    // A blank or non-text "distId" falls through to "id"; the refusal names only "distId".
    const auto id = first_text(*document, {"distId", "id"});
    if (!id) return fdn::fail("distId is required");
    const auto version = first_text(*document, {"version"});
    if (!version) return fdn::fail("version is required");
    // An empty array is accepted and gives a summary of count 0 and failed 0.
    const Value* members = document->find("members");
    if (!members || !members->is_array()) return fdn::fail("members must be an array");

    Value projected = project_distribution_members(*members, indexes);
    const std::uint64_t count = members->as_array().size();
    // Counted before the projected members are moved into the record below.
    const std::uint64_t failed = failed_member_count(projected);
    Value record = Value::object()
                       .set("id", *id)
                       .set("title", first_text(*document, {"title"}).value_or(*id))
                       .set("version", *version)
                       .set("source", path_text(file));
    // Copied as they stand, without a type check; a member the document lacks stays absent from
    // the record instead of becoming null.
    copy_present_members(*document, record,
                         {"armProposals", "baseCapabilities", "entitlement", "installedAt", "permissions", "status"});
    record.set("members", std::move(projected));
    record.set("memberSummary", Value::object().set("count", count).set("failed", failed));
    return record;
}

}  // namespace

std::uint64_t failed_member_count(const Value& members) {
    std::uint64_t failed = 0;
    if (!members.is_array()) return 0;
    // A member with no state, a null one or one that is not text is not counted.
    for (const Value& m : members.as_array()) {
        const Value* state = m.find("state");
        if (state && state->is_string() && state->as_string() == "failed") ++failed;
    }
    return failed;
}

DistributionProjection project_distributions(const fs::path& agent_apps_root, const Value& console,
                                             const Value& catalog_scan, const Value& projects) {
    const fs::path folder = agent_apps_root / ".distributions";
    const std::string source = path_text(folder);
    // The catalog index points into `catalog_scan`, which the caller holds for the whole call. One
    // set of indexes serves every registration.
    const StateIndexes indexes = build_state_indexes(catalog_scan, projects, console);

    // Each registration is opened below the listed folder's own descriptor.
    FolderListing listing(folder);
    // A folder that does not exist is the normal state of a machine without distributions:
    // available, with nothing in it. This reply has no "files" member.
    if (listing.open_error() == ENOENT)
        return {Value::array(), Value::object()
                                    .set("available", true)
                                    .set("count", 0)
                                    .set("errors", Value::array())
                                    .set("missing", true)
                                    .set("schema", kDistributionSchema)
                                    .set("source", source)};
    // Any other failure to open makes the registry unavailable, with the system's reason, so that
    // it is not mistaken for an empty one.
    if (!listing.opened())
        return {Value::array(), Value::object()
                                    .set("available", false)
                                    .set("count", 0)
                                    .set("error", os_error_text(listing.open_error()))
                                    .set("source", source)};

    std::vector<Value> records;
    Value errors = Value::array();
    std::uint64_t files = 0;
    while (auto entry = listing.next()) {
        if (!is_registration_name(entry->name)) continue;
        // Counted before the file is read, so usable and refused files both enter "files": three
        // registrations with one malformed give files 3, count 2 and one error.
        ++files;
        const std::string name(entry->name);
        const fs::path file = folder / name;
        auto record = distribution_record(listing.fd(), name, file, indexes);
        if (record) records.push_back(std::move(*record));
        else errors.push(registration_error(path_text(file), record.error().text));
    }
    // The listing broke off: the entry it could not read is reported, and the walk ends there.
    if (listing.read_error()) errors.push(registration_error("<read-dir-entry>", os_error_text(listing.read_error())));
    // The folder yields names in no dependable order; sorting makes the reply the same from one
    // request to the next.
    sort_distributions(records);

    // Taken first because the braced list is evaluated left to right: `records` is already moved
    // from when the registry object is built.
    const std::uint64_t count = records.size();
    return {Value(std::move(records)), Value::object()
                                           .set("available", true)
                                           .set("count", count)
                                           .set("errors", std::move(errors))
                                           .set("files", files)
                                           .set("missing", false)
                                           .set("schema", kDistributionSchema)
                                           .set("source", source)};
}

}  // namespace rediru
