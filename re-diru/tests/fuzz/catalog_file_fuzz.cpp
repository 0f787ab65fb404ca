// libFuzzer target for the catalog of installed apps, catalog-by-category.json, which the user's
// tools write as well. The bytes are the catalog of an agent-apps root that holds a few apps. Read
// for a change, the catalog keeps its bytes and length and reads exactly when it is JSON; scanned,
// it is available exactly when it is UTF-8 JSON, and then its counts, tiers and compliance agree
// with its records; an app the run routes find is one the catalog lists, its bundle at
// <root>/<category>/<appId>/app.zuzod with each name one plain folder name, inside the root. An app
// added through the install's steps is listed in its category with the count right, and the catalog
// written reads back as the value written, the bytes read kept beside it.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "catalog/catalog_file.hpp"
#include "catalog/catalog_scan.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/utf8.hpp"
#include "fuzz_checks.hpp"
#include "fuzz_scratch.hpp"

using fuzz::require;
namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::string_view kNewApp = "zz-fuzz-added";

// An agent-apps root with one sound app, one whose bundle is no zip, a run folder and a stray file.
fs::path apps_root() {
    static const fs::path root = [] {
        const fs::path r = fuzz::Scratch::get().root() / "apps";
        fuzz::write_file(r / "3-general/app-a/app.zuzod", std::string_view("PK\x03\x04rest", 8));
        fs::create_directories(r / "3-general/app-a/Runs/run_1");
        fuzz::write_file(r / "2-lw-codegen/app-b/app.zuzod", "not a zip");
        fs::create_directories(r / "1-riva-zudavor");
        fuzz::write_file(r / "stray.txt", "x");
        return r;
    }();
    return root;
}

bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

const std::string* text_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m && m->is_string() ? &m->as_string() : nullptr;
}

std::uint64_t number_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    require(m && m->is_u64(), "a count is a whole number");
    return m->as_u64();
}

void check_scan(const json::Value& scan, bool readable) {
    require(scan.is_object(), "a scan is an object");
    const json::Value* available = scan.find("available");
    require(available && available->is_bool(), "a scan says whether the catalog is available");
    require(text_member(scan, "source") != nullptr, "a scan names its source");
    require(available->as_bool() == readable, "a catalog is available exactly when it is UTF-8 JSON");
    if (!available->as_bool()) {
        const std::string* error = text_member(scan, "error");
        require(error && !error->empty() && fdn::is_valid_utf8(*error), "an unavailable catalog says why");
        return;
    }
    const json::Value* apps = scan.find("apps");
    require(apps && apps->is_array(), "a scan lists its apps");
    require(number_member(scan, "count") == apps->as_array().size(), "the count is the number of apps");
    std::uint64_t tiered = 0;
    const json::Value* tiers = scan.find("tiers");
    require(tiers && tiers->is_object(), "a scan counts its tiers");
    for (std::string_view t : {"broken", "curated", "standard", "test"}) tiered += number_member(*tiers, t);
    require(tiered == apps->as_array().size(), "every app has one tier");
    std::uint64_t recommended = 0;
    for (const json::Value& app : apps->as_array()) {
        if (!app.is_object()) continue;
        const std::string* tier = text_member(app, "tier");
        require(tier != nullptr, "an app record has a tier");
        const json::Value* compliance = app.find("compliance");
        require(compliance && compliance->is_object(), "an app record has its compliance");
        const json::Value* ok = compliance->find("ok");
        const json::Value* problems = compliance->find("problems");
        require(ok && ok->is_bool() && problems && problems->is_array(), "compliance is ok and problems");
        require(ok->as_bool() == problems->as_array().empty(), "compliance is ok exactly without problems");
        if (!ok->as_bool()) require(*tier == "broken", "an app with problems is broken");
        if ((*tier == "broken" || *tier == "test") && text_member(app, "appId")) ++recommended;
        (void)number_member(app, "runCount");
    }
    const json::Value* archive = scan.find("recommendedArchive");
    require(archive && archive->is_object(), "a scan recommends");
    const json::Value* ids = archive->find("appIds");
    require(ids && ids->is_array() && ids->as_array().size() == recommended &&
                number_member(*archive, "count") == recommended,
            "the broken and test apps with an id are recommended for the archive");
}

// The entries of the catalog with a text appId, the first per id.
std::set<std::string> listed_ids(const json::Value& catalog) {
    std::set<std::string> ids;
    const json::Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return ids;
    for (const json::Value& category : categories->as_array()) {
        const json::Value* apps = category.find("apps");
        if (!category.is_object() || !apps || !apps->is_array()) continue;
        for (const json::Value& app : apps->as_array())
            if (app.is_object())
                if (const std::string* id = text_member(app, "appId")) ids.insert(*id);
    }
    return ids;
}

std::uint64_t app_entries(const json::Value& catalog) {
    std::uint64_t n = 0;
    const json::Value* categories = catalog.find("categories");
    if (!categories || !categories->is_array()) return 0;
    for (const json::Value& category : categories->as_array())
        if (const json::Value* apps = category.find("apps"); apps && apps->is_array()) n += apps->as_array().size();
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::text_of(data, size);
    const fs::path root = apps_root();
    const fs::path file = rediru::catalog_path(root);
    fuzz::write_file(file, bytes);

    auto loaded = rediru::read_catalog(file);
    auto parsed = json::parse(bytes);
    require(loaded.has_value() == parsed.has_value(), "the catalog reads exactly when it is JSON");
    if (!loaded) {
        fuzz::require_reason(loaded.error(), "the catalog");
        require(fdn::is_valid_utf8(loaded.error().text), "a catalog refusal is UTF-8");
    } else {
        require(loaded->raw == bytes && loaded->length == bytes.size(), "the catalog keeps the bytes read");
        require(loaded->value == *parsed, "the catalog is the JSON of its bytes");
    }

    const bool readable = fdn::is_valid_utf8(bytes) && json::parse(bytes, json::Input::Text).has_value();
    check_scan(rediru::scan_catalog(root), readable);

    if (!loaded) return 0;
    const json::Value& catalog = loaded->value;
    for (const std::string& id : listed_ids(catalog)) {
        auto found = rediru::resolve_zuzod_app(root, id);
        if (!found) continue;
        require(plain_name(found->category) && plain_name(id), "a found app's names are plain folder names");
        require(found->bundle == rediru::bundle_path(root, found->category, id) && fs::exists(found->bundle),
                "a found app's bundle is where the catalog puts it");
    }
    require(!rediru::resolve_zuzod_app(root, kNewApp), "an app the catalog does not list is not found");

    // The install's steps: add an app to the first category with a text id.
    std::string category = "3-general";
    if (const json::Value* categories = catalog.find("categories"); categories && categories->is_array())
        for (const json::Value& c : categories->as_array())
            if (const std::string* id = c.is_object() ? text_member(c, "id") : nullptr) {
                category = *id;
                break;
            }
    json::Value changed = catalog;
    auto added = rediru::catalog_category_apps(changed, category, json::Value::object().set("appId", kNewApp));
    if (!added) {
        fuzz::require_reason(added.error(), "adding an app");
        require(changed == catalog, "a refused addition changes nothing");
        return 0;
    }
    require(rediru::catalog_app_category(changed, kNewApp) == category, "an added app is listed in its category");
    require(number_member(changed, "count") == app_entries(changed), "the count is the number of app entries");

    auto written = rediru::write_catalog(file, *loaded, changed);
    require(written.has_value(), "a catalog unchanged since it was read is written");
    auto again = rediru::read_catalog(file);
    require(again.has_value() && again->value == changed, "a written catalog reads back as written");
    auto backup = fdn::read_regular_file((root / "catalog-by-category.json.bak").native(), 64u << 20);
    require(backup.has_value() && *backup == bytes, "the bytes read are kept beside the catalog");
    return 0;
}
