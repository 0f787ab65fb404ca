#include "catalog/distributions.hpp"

#include <system_error>
#include <vector>

#include "catalog/distribution_members.hpp"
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

// The name's extension is "json": the text after its last dot, a dot that does not start the name.
bool is_registration_name(std::string_view name) {
    auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "json";
}

Value registration_error(std::string file, std::string error) {
    return Value::object().set("error", std::move(error)).set("file", std::move(file));
}

// The registration's record, or why it cannot be used.
fdn::Result<Value> distribution_record(const fs::path& file, const StateIndexes& indexes) {
    auto bytes = fdn::read_regular_file(file.native(), kRegistrationBound);
    if (!bytes) return fdn::fail(os_error_text(bytes.error()));
    if (!fdn::is_valid_utf8(*bytes)) return fdn::fail("stream did not contain valid UTF-8");
    auto document = fdn::json::parse(*bytes, fdn::json::Input::Text);
    if (!document) return fdn::fail("registration JSON: " + document.error().text());

    const auto schema = first_text(*document, {"schemaVersion"});
    if (!schema) return fdn::fail("schemaVersion is required");
    if (*schema != kDistributionSchema)
        return fdn::fail("unexpected schemaVersion '" + *schema + "' (want '" + std::string(kDistributionSchema) +
                         "')");
    const auto id = first_text(*document, {"distId", "id"});
    if (!id) return fdn::fail("distId is required");
    const auto version = first_text(*document, {"version"});
    if (!version) return fdn::fail("version is required");
    const Value* members = document->find("members");
    if (!members || !members->is_array()) return fdn::fail("members must be an array");

    Value projected = project_distribution_members(*members, indexes);
    const std::uint64_t count = members->as_array().size();
    const std::uint64_t failed = failed_member_count(projected);
    Value record = Value::object()
                       .set("id", *id)
                       .set("title", first_text(*document, {"title"}).value_or(*id))
                       .set("version", *version)
                       .set("source", path_text(file));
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
    const StateIndexes indexes = build_state_indexes(catalog_scan, projects, console);

    std::error_code ec;
    fs::directory_iterator it, end;
    if (folder.native().find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
    else it = fs::directory_iterator(folder, ec);
    if (ec == std::errc::no_such_file_or_directory)
        return {Value::array(), Value::object()
                                    .set("available", true)
                                    .set("count", 0)
                                    .set("errors", Value::array())
                                    .set("missing", true)
                                    .set("schema", kDistributionSchema)
                                    .set("source", source)};
    if (ec)
        return {Value::array(), Value::object()
                                    .set("available", false)
                                    .set("count", 0)
                                    .set("error", os_error_text(ec))
                                    .set("source", source)};

    std::vector<Value> records;
    Value errors = Value::array();
    std::uint64_t files = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        if (!is_registration_name(it->path().filename().native())) continue;
        ++files;
        auto record = distribution_record(it->path(), indexes);
        if (record) records.push_back(std::move(*record));
        else errors.push(registration_error(path_text(it->path()), record.error().text));
    }
    // The listing broke off: the entry it could not read is reported, and the walk ends there.
    if (ec) errors.push(registration_error("<read-dir-entry>", os_error_text(ec)));
    sort_distributions(records);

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
