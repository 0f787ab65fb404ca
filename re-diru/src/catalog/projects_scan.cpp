/*
 * Builds a JSON document of the project folders directly below one root, each with its bucket,
 * naming problems, gid and slug. The scan lists the root once and reads each project through that
 * listing and its descriptor. A folder's findings decide whether it is compliant, and that result
 * goes into the choice of bucket before the word rules are tried. If the root cannot be opened or
 * a name rule fails, the whole scan answers with an "available": false document instead of a
 * partial list.
 */
#include "catalog/projects_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include "catalog/name_rules.hpp"
#include "foundation/fs.hpp"
#include "foundation/utf8.hpp"
#include "service_core/file_bounds.hpp"
#include "service_core/folder_listing.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

// Each name bucket_of can return is listed here, because the scan seeds its counts from this list
// so that empty buckets still show 0.
constexpr std::string_view kBuckets[] = {"clone", "generated-batch", "noncompliant", "real", "test"};
constexpr std::string_view kSourceFolders[] = {"Apps", "Sections", "Theme"};

bool has_non_ascii(std::string_view text) {
    // The bytes are read as unsigned because plain char may be signed, and then no byte would
    // compare as 0x80 or more.
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

// The text after the name's last dot, unless that dot starts the name.
std::string_view extension_of(std::string_view name) {
    // "a.b.vx" gives "vx", while ".vx" and "name." both give an empty text.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// "<label>/<name>" for a source file whose name holds a non-ASCII character.
std::optional<std::string> source_finding(std::string_view raw_name, std::string_view label) {
    std::string name = utf8_lossy(raw_name);
    std::string_view n = name;
    const bool content_file = n.ends_with(".vx") || n.ends_with(".sc") || n.ends_with(".dov");
    if (!content_file || !has_non_ascii(n)) return std::nullopt;
    return std::string(label) + "/" + name;
}

// One listing of a project's "Apps" answers both questions asked of it: whether it holds a "vx"
// source, and its findings.
struct AppsFolder {
    bool has_sources = false;
    std::vector<std::string> findings;
};

// Reading both answers in one pass spares a second listing of "Apps"; the findings come in
// directory order and the scan sorts them.
AppsFolder read_apps_folder(const FolderListing& root, const std::string& apps) {
    AppsFolder read;
    FolderListing listing(root, apps);
    while (auto entry = listing.next()) {
        if (extension_of(entry->name) == "vx") read.has_sources = true;
        if (auto finding = source_finding(entry->name, "Apps")) read.findings.push_back(std::move(*finding));
    }
    return read;
}

std::vector<std::string> findings_in(FolderListing& listing, std::string_view label) {
    std::vector<std::string> found;
    while (auto entry = listing.next())
        if (auto finding = source_finding(entry->name, label)) found.push_back(std::move(*finding));
    return found;
}

// As fdn::read_regular_file reads: without waiting, a regular file only, within the bound.
std::string project_gid(int at_root, const std::string& config) {
    // The path is resolved below at_root, and O_NONBLOCK keeps the open from hanging on a FIFO
    // that has no writer. Every failure gives an empty gid, the same as a blank file, so the scan
    // then keeps the project only if it has sources.
    const int fd = ::openat(at_root, config.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {};
    auto text = fdn::read_regular_fd(fd, kProjectConfigBound);
    ::close(fd);
    if (!text || !fdn::is_valid_utf8(*text)) return {};
    return std::string(fdn::trim_unicode_space(*text));
}

// With flags 0 symbolic links are followed, so a dangling link counts as absent, as does any path
// that cannot be examined.
bool exists_at(int at_root, const std::string& path) {
    struct stat st {};
    return ::fstatat(at_root, path.c_str(), &st, 0) == 0;
}

// Counts back from the end and accepts longer runs too: "app20251231" has eight and passes,
// "app1234567" has seven and does not.
bool ends_with_eight_digits(std::string_view name) {
    std::size_t digits = 0;
    for (auto it = name.rbegin(); it != name.rend() && *it >= '0' && *it <= '9'; ++it) ++digits;
    return digits >= 8;
}

// The order of the tests is the precedence: findings outrank every word, and "test" outranks
// "clone". Words are compared whole, so "MyTest2" (my, test, 2) is a test but "latest" is not.
fdn::Result<std::string> bucket_of(std::string_view name, bool has_findings) {
    if (has_findings) return "noncompliant";
    const auto words = TRY(split_name_words(name));
    auto has_word = [&](std::initializer_list<std::string_view> wanted) {
        for (const auto& w : words)
            for (auto x : wanted)
                if (w == x) return true;
        return false;
    };
    if (has_word({"test", "demo", "smoke"})) return "test";
    if (has_word({"clone"})) return "clone";
    // "20260" counts anywhere in the name, so "app-20260115-x" matches although it does not end in
    // digits.
    if (name.find("20260") != std::string_view::npos || ends_with_eight_digits(name)) return "generated-batch";
    return "real";
}

}  // namespace

std::string projects_root(const Environment& env, std::string_view configured) {
    if (!configured.empty()) return std::string(configured);
    return join_path(home_dir(env), "Documents/LWProjects");
}

Value scan_lw_projects(const Environment& env, std::string_view configured_root) {
    const fs::path root = projects_root(env, configured_root);
    const std::string source = path_text(root);
    auto failure = [&](std::string error) {
        return Value::object().set("available", false).set("error", std::move(error)).set("source", source);
    };
    // Every project's files are looked up below the root's own descriptor, so that the system walks
    // only the names below the root for each of them.
    FolderListing listing(root);
    if (!listing.opened()) return failure(os_error_text(listing.open_error()));
    const int at_root = listing.fd();

    std::vector<Value> projects;
    while (auto entry = listing.next()) {
        if (!listing.leads_to_folder(*entry)) continue;
        // The raw bytes are kept for building paths, since the converted name may no longer match
        // the entry on disk; the name serves the rules and the output.
        const std::string folder(entry->name);
        const std::string name = utf8_lossy(folder);
        if (name.empty() || name.front() == '.' || name.front() == '_') continue;
        AppsFolder apps = read_apps_folder(listing, folder + "/Apps");
        const bool has_sources = apps.has_sources;
        std::string gid = project_gid(at_root, folder + "/Config/ProjectConfig");
        // A folder counts as a project when it has a "vx" source or a non-empty gid; either one is
        // enough.
        if (!has_sources && gid.empty()) continue;

        Value problems = Value::array();
        if (has_non_ascii(name)) problems.push("项目目录名含非 ASCII 字符（LW 规范：English-only）");
        for (auto sub : kSourceFolders) {
            std::vector<std::string> found;
            if (sub == "Apps") {
                // The findings can be moved out because "Apps" occurs once in kSourceFolders, and
                // has_sources was copied before.
                found = std::move(apps.findings);
            } else {
                FolderListing sub_listing(listing, folder + "/" + std::string(sub));
                found = findings_in(sub_listing, sub);
            }
            // Sorting within each folder makes the problems independent of directory order, while
            // the folders keep the order of kSourceFolders.
            sort_texts(found);
            for (auto& f : found) problems.push(f + " 文件名含非 ASCII（LW 规范：文件名必须英文）");
        }
        // Has to be taken before problems is moved into the project below.
        const bool compliant = problems.as_array().empty();
        auto bucket = bucket_of(name, !compliant);
        if (!bucket) return failure(std::move(bucket.error().text));
        auto slug = project_slug(name);
        if (!slug) return failure(std::move(slug.error().text));
        Value project = Value::object();
        project.set("bucket", std::move(*bucket));
        project.set("compliance", Value::object().set("ok", compliant).set("problems", std::move(problems)));
        project.set("dir", path_text(root / folder));
        project.set("gid", std::move(gid));
        project.set("hasForgebaseArtifacts", exists_at(at_root, folder + "/artifacts/forgebase/manifest.json"));
        project.set("hasSources", has_sources);
        project.set("id", name);
        // Different folders can share a urn: "My App" and "my-app" both give "lw:lw-app:my-app".
        // The id keeps the folder's name.
        project.set("urn", "lw:lw-app:" + *slug);
        projects.push_back(std::move(project));
    }
    sort_projects(projects);

    std::map<std::string, std::uint64_t, std::less<>> per_bucket;
    for (auto b : kBuckets) per_bucket[std::string(b)] = 0;
    // The lookup can be dereferenced unchecked because every project had its bucket set above.
    for (const auto& p : projects) ++per_bucket[p.find("bucket")->as_string()];
    Value buckets = Value::object();
    for (const auto& [b, n] : per_bucket) buckets.set(b, n);

    // Counted before the projects are moved into the document.
    const std::uint64_t count = projects.size();
    Value document = Value::object();
    document.set("available", true)
        .set("buckets", std::move(buckets))
        .set("count", count)
        .set("projects", Value(std::move(projects)))
        .set("source", source);
    return document;
}

// Gives the findings of a single folder by its own path, without a root listing; they are left
// unsorted, unlike those in the scan.
std::vector<std::string> collect_dir_entries(const fs::path& folder, std::string_view label) {
    FolderListing listing(folder);
    return findings_in(listing, label);
}

}  // namespace rediru
