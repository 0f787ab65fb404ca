#include "catalog/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "catalog/catalog_file.hpp"
#include "foundation/archive.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"

namespace rediru {

namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

constexpr std::string_view kManifestName = "bundle.manifest.json";
constexpr std::string_view kDefaultEntry = "workflow/main.json";
// Attempts at a staging name of this app id that no other request holds (one millisecond apart).
constexpr int kStampAttempts = 1000;

fdn::Error refused(std::string text) { return fdn::Error(std::move(text), 422); }
fdn::Error conflict(std::string text) { return fdn::Error(std::move(text), 409); }
fdn::Error failed(std::string text) { return fdn::Error(std::move(text), 500); }

// "%Y%m%dT%H%M%S%3fZ" in UTC.
std::string stamp_text(Instant t) {
    const fdn::CivilTime c = fdn::civil_at(t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%03uZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second, c.nanosecond / 1'000'000);
    return text;
}

void remove_file_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// Removes a bundle placed by this request, and its app folder when nothing else is in it.
void remove_placed_quietly(const fs::path& target) {
    remove_file_quietly(target);
    (void)::rmdir(target.parent_path().c_str());
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

fdn::Result<> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fdn::fail(os_error_text(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string primary_entry(const Value& manifest) {
    if (const Value* entries = manifest.find("entries"); entries && entries->is_object())
        if (const Value* primary = entries->find("primary"); primary && primary->is_string())
            return primary->as_string();
    if (const Value* entry = manifest.find("entry"); entry && entry->is_string()) return entry->as_string();
    return std::string(kDefaultEntry);
}

std::string title_of(const Value& manifest, const std::string& app_id) {
    const Value* title = manifest.find("title");
    if (title && title->is_string() && !trim_white_space(title->as_string()).empty()) return title->as_string();
    return app_id;
}

struct StagedBundle {
    fs::path path;
    std::string stamp;
    std::string entry;
    std::string title;
};

// Removes the staged upload when the request ends before the bundle took its place.
struct StagedCleanup {
    const fs::path& path;
    bool armed = true;
    ~StagedCleanup() {
        if (armed) remove_file_quietly(path);
    }
};

// Writes the upload to "_incoming/<appId>-<stamp>.zuzod", created exclusively: a staged file of an
// install still in progress is never truncated by another. A name held already moves the stamp on
// by a millisecond.
fdn::Result<StagedBundle> write_staged(const CatalogContext& ctx, const fs::path& incoming, const std::string& app_id,
                                       std::string_view body) {
    StagedBundle staged;
    const Instant now = ctx.clock->now();
    int fd = -1;
    for (int attempt = 0; attempt < kStampAttempts; ++attempt) {
        staged.stamp = stamp_text(now + std::chrono::milliseconds(attempt));
        staged.path = incoming / (app_id + "-" + staged.stamp + ".zuzod");
        fd = ::open(staged.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) return fdn::fail(failed("write staged bundle: " + os_error_text(errno)));
    auto written = write_all(fd, body);
    const int close_error = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    if (!written || close_error != 0) {
        const std::string why = written ? os_error_text(close_error) : written.error().text;
        remove_file_quietly(staged.path);
        return fdn::fail(failed("write staged bundle: " + why));
    }
    return staged;
}

// Steps up to the manifest's contents: staging, then the archive's listing and manifest.
fdn::Result<StagedBundle> stage_bundle(const CatalogContext& ctx, const std::string& app_id, std::string_view body) {
    const fs::path incoming = fs::path(ctx.agent_apps_root) / "_incoming";
    if (auto made = fdn::create_folders(incoming.native()); !made)
        return fdn::fail(failed("create _incoming: " + made.error().described()));
    StagedBundle staged = TRY(write_staged(ctx, incoming, app_id, body));
    StagedCleanup cleanup{staged.path};

    auto listed = fdn::list_archive(staged.path.native());
    if (!listed) return fdn::fail(refused("archive listing failed: " + listed.error().text));
    // Names as a listing shows them, one a line: trimmed, empty ones dropped, "\" read as "/". They
    // are then compared exactly, so "./bundle.manifest.json" is not the manifest.
    std::string listing;
    for (const auto& e : *listed) listing += e.name + "\n";
    const std::vector<std::string> names = collect_text_lines(listing);
    auto listed_name = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!listed_name(kManifestName)) return fdn::fail(refused("bundle 缺 bundle.manifest.json（不是合法 .zuzod）"));

    auto bytes = fdn::read_archive_entry(staged.path.native(), kManifestName, kManifestLimit);
    if (!bytes || !*bytes) return fdn::fail(refused("无法读出 bundle.manifest.json"));
    auto manifest = fdn::json::parse(**bytes);
    if (!manifest) return fdn::fail(refused("bundle.manifest.json 不是合法 JSON：" + manifest.error().text()));

    staged.entry = primary_entry(*manifest);
    std::vector<std::string> missing;
    for (std::string_view required : {kManifestName, std::string_view(staged.entry)}) {
        if (listed_name(required)) continue;
        if (missing.empty() || missing.back() != required) missing.emplace_back(required);
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        return fdn::fail(refused("bundle 缺必需条目：" + joined));
    }
    staged.title = title_of(*manifest, app_id);
    cleanup.armed = false;
    return staged;
}

fdn::Result<> move_into_place(const fs::path& staged, const fs::path& target) {
    if (auto made = fdn::create_folders(target.parent_path().native()); !made)
        return fdn::fail(failed("落位 app.zuzod: " + made.error().described()));
    std::error_code ec;
    fs::rename(staged, target, ec);
    if (ec) return fdn::fail(failed("落位 app.zuzod: " + os_error_text(ec)));
    return {};
}

// The steps from the catalog's read to the placed bundle's check, run under the catalog writers'
// lock.
fdn::Result<InstalledBundle> place_bundle(CatalogContext& ctx, const std::string& app_id, const std::string& category,
                                          bool overwrite, const StagedBundle& staged) {
    StagedCleanup cleanup{staged.path};
    const fs::path root = ctx.agent_apps_root;
    const fs::path catalog_file = catalog_path(root);
    auto loaded = read_catalog(catalog_file);
    if (!loaded) return fdn::fail(failed(loaded.error().text));
    const auto holding = catalog_app_category(loaded->value, app_id);
    const fs::path target = bundle_path(root, category, app_id);

    InstalledBundle installed{app_id, category, category + "/" + app_id, staged.title, staged.entry, false, {}};
    if (!holding) {
        if (entry_exists(target))
            return fdn::fail(conflict("磁盘已有 " + category + "/" + app_id +
                                      "/app.zuzod 但不在 catalog——先在 Agent App 面板归档/恢复处理该目录"));
        TRY(move_into_place(staged.path, target));
        cleanup.armed = false;
        const std::string installed_at = fdn::utc_offset_rfc3339(ctx.clock->now());
        Value entry = Value::object()
                          .set("appId", app_id)
                          .set("category", category)
                          .set("dir", installed.dir)
                          .set("entry", staged.entry)
                          .set("installedAt", installed_at)
                          .set("migrationStatus", "installed")
                          .set("preserved", true)
                          .set("source", "re-diru-3510-install")
                          .set("title", staged.title)
                          .set("verified", "installed via RE-Diru :3510 drag-drop " + installed_at);
        Value catalog = loaded->value;
        if (auto added = catalog_category_apps(catalog, category, std::move(entry)); !added) {
            remove_placed_quietly(target);
            return fdn::fail(failed("catalog upsert: " + added.error().text));
        }
        if (ctx.after_catalog_read) ctx.after_catalog_read();
        if (auto written = write_catalog(catalog_file, *loaded, catalog); !written) {
            remove_placed_quietly(target);
            return fdn::fail(std::move(written.error()));
        }
    } else {
        if (!overwrite)
            return fdn::fail(conflict("appId '" + app_id + "' 已存在于类目 '" + *holding +
                                      "'；如需覆盖请勾选覆盖（overwrite=true）"));
        if (*holding != category)
            return fdn::fail(conflict("appId '" + app_id + "' 已存在于类目 '" + *holding +
                                      "'，不允许跨类目覆盖（请先归档旧 app）"));
        // The replaced bundle is kept; an earlier copy of the same name is never written over.
        if (entry_exists(target)) {
            std::error_code ignored;
            fs::copy_file(target, root / "_incoming" / (app_id + "-replaced-" + staged.stamp + ".zuzod"), ignored);
        }
        TRY(move_into_place(staged.path, target));
        cleanup.armed = false;
        installed.overwritten = true;
    }
    installed.compliance = check_app_bundle(root, category, app_id);
    return installed;
}

}  // namespace

fdn::http::Task<fdn::Result<InstalledBundle>> install_zuzod_bundle(CatalogContext& ctx, const InstallQuery& query,
                                                                   std::string_view body) {
    const std::string category = query.category.value_or("3-general");
    if (!is_convention_category(category))
        co_return fdn::fail(refused("类目 '" + category + "' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general"));
    const std::string app_id = query.appId.value_or("");
    if (!is_valid_app_id(app_id))
        co_return fdn::fail(refused("appId '" + app_id + "' 不是 ASCII kebab-case（如 my-agent-app）"));
    if (body.size() < 4 || body.substr(0, 4) != std::string_view("PK\x03\x04", 4))
        co_return fdn::fail(refused("上传内容不是有效 zip bundle（缺 PK 头 / 空文件）"));

    auto staged = co_await fdn::http::try_run_blocking([&] { return stage_bundle(ctx, app_id, body); });
    if (!staged) co_return fdn::fail(std::move(staged.error()));

    auto writers = co_await ctx.catalog_writers.lock();
    auto placed = co_await fdn::http::try_run_blocking(
        [&] { return place_bundle(ctx, app_id, category, query.overwrite.value_or(false), *staged); });
    writers.unlock();
    // The pool refused the work (the service is stopping): the staged upload is still there.
    if (!placed && placed.error().code == fdn::http::runtime_stopping_error().code) remove_file_quietly(staged->path);
    co_return placed;
}

std::vector<std::string> collect_text_lines(std::string_view listing) {
    std::vector<std::string> names;
    while (auto line = next_text_line(listing)) {
        std::string name(trim_white_space(*line));
        if (name.empty()) continue;
        for (char& c : name)
            if (c == '\\') c = '/';
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace rediru
