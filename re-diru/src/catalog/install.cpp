#include "catalog/install.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "catalog/catalog_file.hpp"
#include "catalog/catalog_stop.hpp"
#include "catalog/change_journal.hpp"
#include "catalog/change_lock.hpp"
#include "foundation/crash_point.hpp"
#include "foundation/archive.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/time.hpp"
#include "service_core/os_error.hpp"
#include "service_core/support_readers.hpp"
#include "catalog/route_helpers.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

using namespace catalog_routes;

constexpr std::string_view kManifestName = "bundle.manifest.json";
constexpr std::string_view kDefaultEntry = "workflow/main.json";
// Attempts at a staging name of this app id that no other request holds (one millisecond apart).
constexpr int kStampAttempts = 1000;
constexpr std::string_view kBundleSuffix = ".zuzod";
constexpr std::size_t kStampLength = 19;  // 20260710T081530123Z

bool is_stamp(std::string_view text) {
    if (text.size() != kStampLength || text[8] != 'T' || text[18] != 'Z') return false;
    for (std::size_t i = 0; i < 18; ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

// "<appId>-<stamp>.zuzod", the name of a staged upload, and no name that a copy of a replaced bundle
// may have as well ("<appId>-replaced-<stamp>.zuzod" is the staged upload of app "<appId>-replaced"
// too): such a copy is kept whatever it might be.
bool is_staged_upload_name(std::string_view name) {
    if (!name.ends_with(kBundleSuffix)) return false;
    name.remove_suffix(kBundleSuffix.size());
    if (name.size() < kStampLength + 2 || name[name.size() - kStampLength - 1] != '-') return false;
    if (!is_stamp(name.substr(name.size() - kStampLength))) return false;
    std::string_view app_id = name.substr(0, name.size() - kStampLength - 1);
    if (!is_valid_app_id(app_id)) return false;
    constexpr std::string_view kReplaced = "-replaced";
    return !(app_id.ends_with(kReplaced) && is_valid_app_id(app_id.substr(0, app_id.size() - kReplaced.size())));
}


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
        if (n < 0) return fdn::fail(os_error_text(errno), shortage_status(errno));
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
    if (title && title->is_string() && !fdn::trim_unicode_space(title->as_string()).empty()) return title->as_string();
    return app_id;
}

// The name of the copy of a replaced bundle: the stamp's, else with "-2", "-3", ...
std::string replaced_copy_name(const std::string& app_id, const std::string& stamp, int n) {
    return app_id + "-replaced-" + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".zuzod";
}

// Gives the whole file `from` the name `to` in the same folder unless something has that name; false
// with errno EEXIST when something has. A file system that cannot rename so takes a link and the
// removal of the first name instead.
bool rename_exclusively(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    (void)::unlink(from.c_str());
    return true;
}

// Copies the bundle an overwrite replaces into `incoming`, under a name no other copy has: the
// stamp's name, else the same name with "-2", "-3", ... (two overwrites in one millisecond share a
// stamp), never over another copy. The bytes go to a file of their own first, named as the start's
// clean-up knows (replaced_copy_part_name), and take the copy's name only once whole and on disk: a copy is
// whole or not there, and it is on disk before the bundle is replaced. Fails with the system's errno.
fdn::OsResult<> keep_replaced_copy(const fs::path& target, const fs::path& incoming, const std::string& app_id,
                                   const std::string& stamp) {
    const fs::path part = incoming / replaced_copy_part_name(replaced_copy_name(app_id, stamp, 1));
    auto failure = [&](int error) -> fdn::OsResult<> {
        remove_file_quietly(part);
        return std::unexpected(fdn::OsError::from_errno(error));
    };
    // What a killed overwrite left (or anything else at that name, a link included) goes first: the
    // copy's file is made afresh.
    remove_file_quietly(part);
    std::error_code ec;
    if (!fs::copy_file(target, part, ec)) return failure(ec ? ec.value() : EIO);
    const int synced = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (synced < 0) return failure(errno);
    const int sync_error = ::fsync(synced) == 0 ? 0 : errno;
    ::close(synced);
    if (sync_error != 0) return failure(sync_error);
    fdn::crash_point("catalog.install.copied-replaced");
    bool named = false;
    for (int n = 1; n <= kStampAttempts && !named; ++n) {
        named = rename_exclusively(part, incoming / replaced_copy_name(app_id, stamp, n));
        if (!named && errno != EEXIST) return failure(errno);
    }
    if (!named) return failure(EEXIST);
    if (auto synced_folder = fdn::sync_folder(incoming.native()); !synced_folder)
        return std::unexpected(synced_folder.error());
    return {};
}

struct StagedBundle {
    fs::path path;
    std::string stamp;
    std::string entry;
    std::string title;
    fdn::FileLock held;  // the staged file's, until the install ends
};

// Removes the staged upload when the request ends before the bundle took its place.
struct StagedCleanup {
    const fs::path& path;
    bool armed = true;
    ~StagedCleanup() {
        if (armed) remove_file_quietly(path);
    }
};

// Steps up to the manifest's contents, on the staged upload: the archive's listing and manifest.
fdn::Result<StagedBundle> inspect_staged(StagedBundle staged, const std::string& app_id) {
    StagedCleanup cleanup{staged.path};
    auto contents = read_bundle_contents(staged.path.native(), app_id);
    if (!contents) return fdn::fail(std::move(contents.error()));
    staged.entry = std::move(contents->entry);
    staged.title = std::move(contents->title);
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

// The steps from the catalog's read to the placed bundle's check, run holding the catalog writers'
// lock and the lock of catalog changes.
fdn::Result<InstalledBundle> place_bundle(CatalogContext& ctx, const std::string& app_id, const std::string& category,
                                          bool overwrite, const StagedBundle& staged) {
    StagedCleanup cleanup{staged.path};
    const fs::path root = ctx.agent_apps_root;
    const fs::path catalog_file = catalog_path(root);
    if (auto settled = settle_left_changes(root); !settled) return fdn::fail(failed(std::move(settled.error())));
    auto loaded = read_catalog(catalog_file);
    if (!loaded) return fdn::fail(failed(std::move(loaded.error())));
    const auto holding = catalog_app_category(loaded->value, app_id);
    const fs::path target = bundle_path(root, category, app_id);

    InstalledBundle installed{app_id, category, category + "/" + app_id, staged.title, staged.entry, false, {}};
    if (!holding) {
        if (entry_exists(target))
            return fdn::fail(conflict("磁盘已有 " + category + "/" + app_id +
                                      "/app.zuzod 但不在 catalog——先在 Agent App 面板归档/恢复处理该目录"));
        // The new catalog is made from the one read, which nothing else uses (over a large catalog a
        // copy costs about as much as the read), and before anything moves: so that a stop that
        // reaches its refusal moment meanwhile refuses the change here, with nothing to undo, rather
        // than at its write.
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
        Value catalog = std::move(loaded->value);
        if (auto added = catalog_category_apps(catalog, category, std::move(entry)); !added)
            return fdn::fail(failed(fdn::Error::context("catalog upsert", std::move(added.error()))));
        if (ctx.stop.too_late()) return fdn::fail(fdn::http::runtime_stopping_error());
        // Placed but not yet in the catalog, the bundle would stand in the way of the next attempt
        // (a bundle on disk that the catalog does not list): a kill between the two is undone.
        CatalogChange change;
        change.app_ids = {app_id};
        change.moves = {{staged.path, target}};
        change.remove_on_undo = {staged.path};
        change.remove_empty_on_undo = {target.parent_path()};
        TRY(record_catalog_change(root, change));
        if (auto placed = move_into_place(staged.path, target); !placed) {
            clear_catalog_change(root);
            return fdn::fail(std::move(placed.error()));
        }
        cleanup.armed = false;
        fdn::crash_point("catalog.install.placed");
        if (auto written = write_changed_catalog(ctx, catalog_file, *loaded, catalog); !written) {
            remove_placed_quietly(target);
            clear_catalog_change(root);
            return fdn::fail(std::move(written.error()));
        }
        fdn::crash_point("catalog.install.written");
        clear_catalog_change(root);
    } else {
        if (!overwrite)
            return fdn::fail(conflict("appId '" + app_id + "' 已存在于类目 '" + *holding +
                                      "'；如需覆盖请勾选覆盖（overwrite=true）"));
        if (*holding != category)
            return fdn::fail(conflict("appId '" + app_id + "' 已存在于类目 '" + *holding +
                                      "'，不允许跨类目覆盖（请先归档旧 app）"));
        // As for a catalog write: an overwrite past the stop's refusal moment replaces nothing.
        if (ctx.stop.too_late()) return fdn::fail(fdn::http::runtime_stopping_error());
        // The replaced bundle is kept, never over another copy. A copy that the service is short of
        // descriptors, memory or disk for refuses the overwrite, which would lose the old bundle.
        if (entry_exists(target)) {
            auto kept = keep_replaced_copy(target, root / "_incoming", app_id, staged.stamp);
            if (!kept && shortage_status(kept.error()) == 503)
                return fdn::fail(kept.error().in("keep a copy of the replaced bundle").with_status(503));
            fdn::crash_point("catalog.install.kept-replaced");
        }
        TRY(move_into_place(staged.path, target));
        cleanup.armed = false;
        installed.overwritten = true;
    }
    installed.compliance = check_app_bundle(root, category, app_id);
    return installed;
}

}  // namespace

BundleUpload::BundleUpload(const CatalogContext& ctx, const InstallQuery& query)
    : ctx_(ctx),
      category_(query.category.value_or("3-general")),
      app_id_(query.appId.value_or("")),
      overwrite_(query.overwrite.value_or(false)) {
    if (!is_convention_category(category_))
        refusal_ = refused("类目 '" + category_ + "' 不在约定集 1-riva-zudavor / 2-lw-codegen / 3-general");
    else if (!is_valid_app_id(app_id_))
        refusal_ = refused("appId '" + app_id_ + "' 不是 ASCII kebab-case（如 my-agent-app）");
}

BundleUpload::~BundleUpload() { remove_staged(); }

fdn::http::Task<fdn::Result<>> BundleUpload::write(std::string_view piece) {
    if (refusal_) co_return fdn::Result<>{};
    if (head_.size() < 4) {
        const std::size_t take = std::min(piece.size(), 4 - head_.size());
        head_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (head_.size() < 4) co_return fdn::Result<>{};
        if (head_ != std::string_view("PK\x03\x04", 4)) {
            refusal_ = refused("上传内容不是有效 zip bundle（缺 PK 头 / 空文件）");
            co_return fdn::Result<>{};
        }
    }
    auto written = co_await fdn::http::try_run_blocking([this, piece]() -> fdn::Result<> {
        if (staged_path_.empty()) {
            TRY(open_staged());
            TRY(append(head_));
        }
        return append(piece);
    });
    // A failed write is answered once the body has come to its end; the rest of it is dropped.
    if (!written) {
        refusal_ = std::move(written.error());
        if (!staged_path_.empty()) co_await abandon();
    }
    co_return fdn::Result<>{};
}

fdn::http::Task<void> BundleUpload::abandon() {
    if (staged_path_.empty()) co_return;
    auto removed = co_await fdn::http::try_run_blocking([this] { remove_staged(); });
    (void)removed;  // the pool refuses only when stopping; the destructor removes the file then
}

// "_incoming" with its parents, then the staged file "<appId>-<stamp>.zuzod", created exclusively:
// a staged file of an install still in progress is never truncated by another. A name held already
// moves the stamp on by a millisecond. The file is locked before it is written; one that a start's
// clean-up took in between (locked or removed) is left to it, under the next stamp.
fdn::Result<> BundleUpload::open_staged() {
    const fs::path incoming = fs::path(ctx_.agent_apps_root) / "_incoming";
    if (auto made = fdn::create_folders(incoming.native()); !made)
        return fdn::fail(failed("create _incoming: " + made.error().described(), shortage_status(made.error(), 500)));
    const Instant now = ctx_.clock->now();
    for (int attempt = 0; attempt < kStampAttempts; ++attempt) {
        std::string stamp = stamp_text(now + std::chrono::milliseconds(attempt));
        const fs::path path = incoming / (app_id_ + "-" + stamp + ".zuzod");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return fdn::fail(failed("write staged bundle: " + os_error_text(errno), shortage_status(errno, 500)));
        auto held = fdn::try_lock_open_file(fd);
        if (!held) {
            ::close(fd);
            if (fdn::lock_is_held(held.error())) continue;
            return fdn::fail(failed(held.error().in("lock staged bundle"), shortage_status(held.error(), 500)));
        }
        struct stat st {};
        if (::fstat(held->fd(), &st) != 0 || st.st_nlink == 0) continue;
        staged_ = std::move(*held);
        staged_path_ = path.native();
        stamp_ = std::move(stamp);
        return {};
    }
    return fdn::fail(failed("write staged bundle: " + os_error_text(EEXIST), 500));
}

fdn::Result<> BundleUpload::append(std::string_view bytes) {
    if (auto written = write_all(staged_.fd(), bytes); !written)
        return fdn::fail(failed(fdn::Error::context("write staged bundle", std::move(written.error()))));
    return {};
}

void BundleUpload::remove_staged() {
    if (!staged_.held()) return;
    // Removed while still locked, so no start takes the name for a killed install's in between.
    remove_file_quietly(staged_path_);
    staged_path_.clear();
    staged_.release();
}

namespace {

// On the blocking pool, or here when the pool refuses (the service is stopping).
fdn::http::Task<void> remove_staged(StagedBundle staged) {
    auto removed = co_await fdn::http::try_run_blocking([&] { remove_file_quietly(staged.path); });
    if (!removed) remove_file_quietly(staged.path);
}

}  // namespace

fdn::http::Task<fdn::Result<InstalledBundle>> install_zuzod_bundle(CatalogContext& ctx, BundleUpload& upload) {
    if (upload.refusal_) co_return fdn::fail(*upload.refusal_);
    if (upload.staged_path_.empty()) co_return fdn::fail(refused("上传内容不是有效 zip bundle（缺 PK 头 / 空文件）"));

    auto inspected = co_await fdn::http::try_run_blocking([&]() -> fdn::Result<StagedBundle> {
        // From here on the staged file, still open and locked, belongs to the install's own clean-up.
        StagedBundle staged{upload.staged_path_, upload.stamp_, {}, {}, std::move(upload.staged_)};
        upload.staged_path_.clear();
        return inspect_staged(std::move(staged), upload.app_id_);
    });
    if (!inspected) co_return fdn::fail(std::move(inspected.error()));
    fdn::crash_point("catalog.install.staged");

    auto locks = co_await lock_catalog_changes(ctx);
    if (!locks) {
        // The refusal is answered at once, and the staged upload removed beside it, still locked (the
        // staged bundle's lock goes with it afterwards): a disk slowed by others' writes does not hold
        // the answer, which a stop must give before it cuts the connection.
        asio::co_spawn(co_await asio::this_coro::executor, remove_staged(std::move(*inspected)), asio::detached);
        co_return fdn::fail(std::move(locks.error()));
    }
    auto placed = co_await fdn::http::try_run_blocking(
        [&] { return place_bundle(ctx, upload.app_id_, upload.category_, upload.overwrite_, *inspected); });
    locks->changes.release();
    locks->writers.unlock();
    // The pool refused the work (the service is stopping): the staged upload is still there.
    if (!placed && fdn::http::is_runtime_stopping(placed.error())) remove_file_quietly(inspected->path);
    co_return placed;
}

namespace {

// Removes the staged upload `name` unless an install holds it: one that is locked belongs to a live
// install (of this agent-apps root's other re-diru), and so does a file that took the name after the
// one locked here.
void remove_unheld_upload(int incoming, const char* name) {
    const int fd = ::openat(incoming, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return;
    }
    auto lock = fdn::try_lock_open_file(fd);
    if (!lock) {
        ::close(fd);
        return;
    }
    struct stat named {};
    if (::fstatat(incoming, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino)
        (void)::unlinkat(incoming, name, 0);
}

}  // namespace

void clear_left_uploads(const std::string& agent_apps_root) {
    // remove_unheld_upload checks what it opened.
    for_names_in_incoming(agent_apps_root, is_staged_upload_name, remove_unheld_upload);
}

std::vector<std::string> collect_text_lines(std::string_view listing) {
    std::vector<std::string> names;
    while (auto line = next_text_line(listing)) {
        std::string name(fdn::trim_unicode_space(*line));
        if (name.empty()) continue;
        for (char& c : name)
            if (c == '\\') c = '/';
        names.push_back(std::move(name));
    }
    return names;
}

fdn::Result<BundleContents> read_bundle_contents(const std::string& archive_path, const std::string& app_id) {
    using catalog_routes::refused;
    BundleContents contents;
    // A bundle that could not be read for want of descriptors or memory is the service's shortage
    // (503), never the upload's fault.
    auto listed = fdn::list_archive(archive_path);
    if (!listed && listed.error().status == 503)
        return fdn::fail(fdn::Error::context("archive listing failed", std::move(listed.error())));
    if (!listed) return fdn::fail(refused(fdn::Error::context("archive listing failed", std::move(listed.error()))));
    // Names as a listing shows them, one a line: trimmed, empty ones dropped, "\" read as "/". They
    // are then compared exactly, so "./bundle.manifest.json" is not the manifest.
    std::string listing;
    for (const auto& e : *listed) listing += e.name + "\n";
    const std::vector<std::string> names = collect_text_lines(listing);
    auto listed_name = [&](std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    if (!listed_name(kManifestName)) return fdn::fail(refused("bundle 缺 bundle.manifest.json（不是合法 .zuzod）"));

    auto bytes = fdn::read_archive_entry(archive_path, kManifestName, kManifestLimit);
    if (!bytes && bytes.error().status == 503)
        return fdn::fail(fdn::Error::context("无法读出 bundle.manifest.json", std::move(bytes.error())));
    if (!bytes || !*bytes) return fdn::fail(refused("无法读出 bundle.manifest.json"));
    auto manifest = fdn::json::parse(**bytes);
    if (!manifest)
        return fdn::fail(refused(fdn::Error::enclosed("bundle.manifest.json 不是合法 JSON：", manifest.error().to_error())));

    contents.entry = primary_entry(*manifest);
    std::vector<std::string> missing;
    for (std::string_view required : {kManifestName, std::string_view(contents.entry)}) {
        if (listed_name(required)) continue;
        if (missing.empty() || missing.back() != required) missing.emplace_back(required);
    }
    if (!missing.empty()) {
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ", ") + m;
        return fdn::fail(refused("bundle 缺必需条目：" + joined));
    }
    contents.title = title_of(*manifest, app_id);
    return contents;
}

}  // namespace rediru
