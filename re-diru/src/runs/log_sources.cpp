/*
 * Builds the JSON catalogue of log files in three groups: runs, workspace logs, and Tessery logs
 * with audit files. Each group is gathered by listing folders with entries_of, described file by
 * file in log_source_entry, sorted, and wrapped by group. Sizes and times come from stat, and no
 * log's content is read. A folder that cannot be listed counts as empty, but a shortage is passed
 * up through TRY and ends the whole listing, so a reply does not show a group as empty for that
 * reason.
 */
#include "runs/log_sources.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/time.hpp"
#include "runs/log_files.hpp"
#include "service_core/list_order.hpp"
#include "service_core/os_error.hpp"
#include "service_core/paths.hpp"
#include "service_core/support_readers.hpp"
#include "workspace/git.hpp"

namespace rediru {

namespace fs = std::filesystem;
namespace json = fdn::json;

namespace {

constexpr std::size_t kMostRunSources = 200;
constexpr std::string_view kDot = " \u00b7 ";

struct Entry {
    std::string name;  // as text, invalid bytes replaced
    // Keeps the original bytes, so a file whose name is not valid UTF-8 can still be reached;
    // `name` may differ from it.
    fs::path path;
};
// A folder's entries in listing order; none when it cannot be listed (missing, not a folder, not
// ours to read), and the ones seen when the listing breaks off. Fails only when the listing ran short
// of descriptors or memory: the folder may hold logs nobody could see, and an empty group would say
// it holds none.
fdn::Result<std::vector<Entry>> entries_of(const fs::path& folder) {
    std::vector<Entry> found;
    if (folder.native().find('\0') != std::string::npos) return found;
    std::error_code ec;
    // A folder that cannot be opened sets `ec` and the loop does not run. An error while stepping
    // ends the loop too, and the entries found so far remain.
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) found.push_back({path_text(it->path().filename()), it->path()});
    if (ec && shortage_status(ec.value()) == 503)
        return fdn::fail("cannot list " + path_text(folder) + ": " + os_error_text(ec), 503);
    return found;
}

bool is_folder(const fs::path& path) {
    // The overload with an error code does not throw, so a path that cannot be examined is simply
    // not a folder.
    std::error_code ec;
    return fs::is_directory(path, ec);
}

json::Value log_source_entry(const std::string& id, const std::string& label, const fs::path& path, bool jsonl,
                             const json::Value& extra) {
    json::Value entry = json::Value::object();
    entry.set("id", id);
    entry.set("label", label);
    entry.set("path", path_text(path));
    entry.set("kind", jsonl ? "jsonl" : "log");
    struct stat st {};
    // stat follows links, so size and time are those of the target.
    if (::stat(path.c_str(), &st) == 0) {
        entry.set("size", static_cast<std::uint64_t>(st.st_size));
        const fdn::TimePoint modified =
            fdn::clamped_time_point(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
        entry.set("mtime", fdn::utc_offset_rfc3339(modified));
    } else {
        // A file that went away after it was listed stays in the list, with size 0 and a null
        // time.
        entry.set("size", std::uint64_t{0});
        entry.set("mtime", json::Value());
    }
    if (extra.is_object())
        for (const auto& [name, value] : extra.as_object()) entry.set(name, value);
    return entry;
}

json::Value group(std::string_view id, std::string_view title, JsonList sources, std::size_t total) {
    json::Value list = json::Value::array();
    for (auto& s : sources) list.push(std::move(s));
    return json::Value::object()
        .set("id", id)
        .set("title", title)
        .set("total", static_cast<std::uint64_t>(total))
        .set("sources", std::move(list));
}

// Every run folder's runner.log and events.jsonl, below the categories: folders not named ".…"
// or "_…".
fdn::Result<JsonList> run_sources(const fs::path& apps_root) {
    JsonList sources;
    for (const auto& category : TRY(entries_of(apps_root))) {
        if (!is_folder(category.path) || category.name.starts_with('.') || category.name.starts_with('_')) continue;
        for (const auto& app : TRY(entries_of(category.path))) {
            // The app entry itself is not checked: a plain file, or an app without "Runs", makes a
            // path that cannot be listed and yields no entries.
            for (const auto& run : TRY(entries_of(app.path / "Runs"))) {
                if (!is_folder(run.path)) continue;
                for (const std::string file : {"runner.log", "events.jsonl"}) {
                    if (!is_file_inside(run.path, file)) continue;
                    // For category "tools", app "demo" and run "r1" the id is
                    // "run:tools/demo/r1/runner.log", while the label leaves the category out:
                    // "demo · r1 · runner.log".
                    sources.push_back(log_source_entry(
                        "run:" + category.name + "/" + app.name + "/" + run.name + "/" + file,
                        app.name + std::string(kDot) + run.name + std::string(kDot) + file, run.path / file,
                        file == "events.jsonl",
                        json::Value::object().set("appId", app.name).set("category", category.name).set("runId", run.name)));
                }
            }
        }
    }
    return sources;
}

// The entries of `folder` with safe names of at least `min_length` characters ending in `suffix`,
// with ids "<scheme>:<name>" and labels "<label_prefix><name>". Their kind is not looked at.
fdn::Result<> add_named_sources(JsonList& sources, const fs::path& folder, std::size_t min_length,
                                std::string_view suffix, std::string_view scheme, std::string_view label_prefix,
                                bool jsonl) {
    for (const auto& e : TRY(entries_of(folder))) {
        if (e.name.size() < min_length || !e.name.ends_with(suffix) || !is_safe_file_name(e.name)) continue;
        // Drops links that lead out of the folder or whose target is missing, before
        // log_source_entry would stat through them.
        if (!stays_inside(folder, e.name)) continue;
        // A file "web.log" under the scheme "ws" gets the id "ws:web.log"; the scheme keeps equal
        // names from different folders apart.
        sources.push_back(log_source_entry(std::string(scheme) + ":" + e.name, std::string(label_prefix) + e.name,
                                           e.path, jsonl, json::Value::object()));
    }
    return {};
}

}  // namespace

fs::path product_workspace_dir(const RunsContext& ctx) {
    // The workspace is the folder holding the registry file: "/w/registry.json" gives "/w".
    return fs::path(service_registry_path(*ctx.environment, ctx.service_registry_path)).parent_path();
}

fdn::Result<json::Value> list_log_sources(const RunsContext& ctx) {
    JsonList runs = TRY(run_sources(ctx.agent_apps_root));
    // Taken before the cut, so that the reply tells how many were found: with 230 sources it says
    // total 230 and carries 200.
    const std::size_t run_total = runs.size();
    // Must come before the cut, which keeps the front of the list; otherwise the order of the
    // folder walk would decide what stays. The limit counts files, so a run with both logs takes
    // two places.
    sort_log_sources_by_mtime(runs);
    if (runs.size() > kMostRunSources) runs.resize(kMostRunSources);

    JsonList dev;
    TRY(add_named_sources(dev, product_workspace_dir(ctx) / ".run/logs", 4, ".log", "ws", "", false));
    sort_log_sources_by_label(dev);

    JsonList tessery;
    const fs::path tessery_root(ctx.tessery_root);
    TRY(add_named_sources(tessery, tessery_root / ".lw-code/logs", 4, ".log", "tessery-log", "", false));
    // Goes into the same list as the logs above, and the sort by label follows once both are in.
    // The "audit" prefix tells the two kinds apart there.
    TRY(add_named_sources(tessery, tessery_root / ".lw-code/audit", 6, ".jsonl", "tessery-audit",
                          "audit" + std::string(kDot), true));
    sort_log_sources_by_label(tessery);

    // The counts are taken before the lists are moved. Inside the group call the argument order is
    // unspecified, and size() could see a list already emptied.
    const std::size_t dev_total = dev.size();
    const std::size_t tessery_total = tessery.size();
    json::Value groups = json::Value::array();
    groups.push(group("runs", "运行日志（.zuzod Runs）", std::move(runs), run_total));
    groups.push(group("dev", "开发日志（workspace .run/logs）", std::move(dev), dev_total));
    groups.push(group("tessery", "Tessery / 审计", std::move(tessery), tessery_total));
    return json::Value::object().set("groups", std::move(groups)).set("ok", true);
}

}  // namespace rediru
