/*
 * Finds, downloads, verifies and installs newer releases of the shell. run_update_check drives the
 * first half: feed, version comparison, signature checks, download, and the verified package
 * handed to UpdaterManager. The package then leaves through one taker: a requested install, the
 * idle watcher or the quit. The manager's one state mutex guards both the status that pages see
 * and the held update, and the begin functions test and change them in one step. Work that
 * outlives a call runs on the manager's own threads, which its destructor stops and joins.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop_helpers/window_helpers.hpp"
#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "foundation/http_client.hpp"
#include "foundation/time.hpp"
#include "transfer/download.hpp"
#include "updater/release_signature.hpp"
#include "updater/self_install.hpp"

namespace lwcore {

namespace json = fdn::json;
namespace fs = std::filesystem;

namespace {

std::unexpected<fdn::Error> plugin_not_yet() {
    return fdn::fail("the shell's self-update is not available yet in this build", 0, std::string(kUpdaterNotAvailableCode));
}

constexpr std::string_view kTooLarge = "update download exceeds limit";

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

std::string now_millis() { return fdn::utc_rfc3339(fdn::now(), fdn::SecondsForm::millis); }

// A semantic version: three numbers and the dot-separated pre-release identifiers.
struct Version {
    std::uint64_t number[3] = {};
    std::vector<std::string> pre;
};

bool digits_only(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives nothing for text that is not a full version. For example, v1.4.0-beta.2+7 loses the v and
// the +7, then splits into the numbers 1, 4, 0 and the pre-release identifiers beta and 2.
std::optional<Version> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // The build part goes first, so a dash inside it, as in 1.0.0+a-b, is not taken for the start
    // of a pre-release.
    text = text.substr(0, text.find('+'));
    Version v;
    const auto dash = text.find('-');
    std::string_view core = text.substr(0, dash);
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        const std::string_view part = core.substr(0, dot);
        if (!digits_only(part) || (part.size() > 1 && part.front() == '0')) return std::nullopt;
        // A number too large for 64 bits makes the whole version unreadable instead of wrapping
        // round.
        if (std::from_chars(part.data(), part.data() + part.size(), v.number[i]).ec != std::errc()) return std::nullopt;
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    if (dash == std::string_view::npos) return v;
    std::string_view pre = text.substr(dash + 1);
    for (;;) {
        const auto dot = pre.find('.');
        const std::string_view id = pre.substr(0, dot);
        if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                              std::string_view::npos)
            return std::nullopt;
        v.pre.emplace_back(id);
        if (dot == std::string_view::npos) return v;
        pre.remove_prefix(dot + 1);
    }
}

// Numeric identifiers are compared by digit count and then as text, so 9 comes before 10 and no
// length can overflow. A numeric identifier ranks below one with letters, and two with letters
// compare byte by byte.
int compare_identifiers(const std::string& a, const std::string& b) {
    const bool na = digits_only(a), nb = digits_only(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (na != nb) return na ? -1 : 1;
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int compare_versions(const Version& a, const Version& b) {
    for (int i = 0; i < 3; ++i)
        if (a.number[i] != b.number[i]) return a.number[i] < b.number[i] ? -1 : 1;
    // With equal numbers, a version without a pre-release part is the newer one: 1.4.0 beats
    // 1.4.0-beta.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
        if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    // When one list is the beginning of the other, the longer one is newer: 1.4.0-beta.1 beats
    // 1.4.0-beta.
    return a.pre.size() == b.pre.size() ? 0 : a.pre.size() < b.pre.size() ? -1 : 1;
}

using Release = FeedRelease;

// The release as the status document's updateInfo and the plugin's check show it.
json::Value release_info(const Release& release) {
    // The url and the signature stay out of what pages see. A missing date or missing notes appear
    // as null members, so the object has the same three names each time.
    return json::Value::ordered_object()
        .set("version", release.version)
        .set("releaseDate", text_or_null(release.date))
        .set("releaseNotes", text_or_null(release.notes));
}

// Version, url and signature must be strings, or the feed fails. Notes of another type count as
// absent.
fdn::Result<Release> read_feed(std::string_view body) {
    const json::Value feed = TRY(json::parse_value(body));
    if (!feed.is_object() && !feed.is_ordered_object()) return fdn::fail("the release feed is not a JSON object");
    auto text = [&](std::string_view name) -> std::optional<std::string> {
        const json::Value* m = feed.find(name);
        return m && m->is_string() ? std::optional<std::string>(m->as_string()) : std::nullopt;
    };
    Release release;
    for (auto [name, out] : {std::pair{"version", &release.version}, {"url", &release.url}, {"signature", &release.signature}}) {
        auto value = text(name);
        if (!value) return fdn::fail("the release feed has no " + std::string(name));
        *out = std::move(*value);
    }
    if (!parse_version(release.version)) return fdn::fail("the release feed's version is not a semantic version: " + release.version);
    // The feed carries the whole signature file in base64. It is decoded once here, so
    // release.signature holds the text that parse_release_signature expects.
    auto decoded = fdn::base64_decode(release.signature);
    if (!decoded) return fdn::fail("the release feed's signature is not base64");
    release.signature = std::move(*decoded);
    release.notes = text("notes");
    // A missing pub_date is accepted, but one that is present and cannot be read fails the whole
    // feed.
    if (auto date = text("pub_date")) release.date = TRY(release_date_text(*date));
    return release;
}

fdn::Result<Release> fetch_feed(const UpdaterConfig& config) {
    DownloadClient client = TRY(download_client_for(config.feed_url, config.env, DownloadTiming{config.stall}));
    client.request.max_response_bytes = kMaxUpdateFeedBytes;
    auto response = fdn::http_request(client.request);
    if (!response) return fdn::fail(response.error().error());
    if (response->status != 200)
        return fdn::fail("the release feed answered HTTP status " + std::to_string(response->status));
    return read_feed(response->body);
}

// The file where a download arrives, closed and removed unless kept.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    // Any early return during a download ends here, so a package that failed its checks does not
    // stay behind under its temporary name.
    ~PartialFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    fdn::Result<void> open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd_ < 0) return fdn::fail("cannot write " + path_.string() + ": " + fdn::OsError::from_errno(errno).described());
        return {};
    }
    // A write may take only part of the bytes, so the rest is offered again. An interrupted call
    // is repeated, and a result of zero counts as failure, since repeating it could go on forever.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    fdn::Result<void> close() {
        const int rc = ::close(fd_);
        // The descriptor is given up even when close reports an error, so the destructor cannot
        // close the same number a second time.
        fd_ = -1;
        if (rc != 0) return fdn::fail("cannot write " + path_.string() + ": " + fdn::OsError::from_errno(errno).described());
        return {};
    }
    // The whole package, for a signature over it rather than its digest.
    fdn::Result<void> verify_whole(const UpdaterPublicKey& key, const ReleaseSignature& signature) const {
        // The file is opened anew because fd_ was opened for writing only.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fdn::fail("cannot read " + path_.string() + ": " + fdn::OsError::from_errno(errno).described());
        struct stat st {};
        // mmap refuses a length of zero, so an empty package is judged as an empty run of bytes.
        if (::fstat(fd, &st) != 0 || st.st_size == 0) {
            ::close(fd);
            return verify_package_signature(key, signature, {});
        }
        // The mapping stays valid after its descriptor is closed. It gives the verifier one view
        // of the whole package without a copy on the heap.
        void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return fdn::fail("cannot read " + path_.string() + ": " + fdn::OsError::from_errno(errno).described());
        auto verified = verify_package_signature(
            key, signature, std::string_view(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size)));
        ::munmap(map, static_cast<std::size_t>(st.st_size));
        return verified;
    }
    void keep() { kept_ = true; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

// Header names are compared without regard to case. The result only feeds the progress display;
// the size limit counts the bytes that really arrive, so a missing or wrong length cannot get
// round it.
std::optional<std::uint64_t> announced_length(const fdn::HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.size() != 14) continue;
        std::string lower;
        for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower != "content-length") continue;
        std::uint64_t n = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc()) return n;
    }
    return std::nullopt;
}

// Downloads the release's package and verifies it; the verified package's path, kept in the download
// folder. The signature is judged as far as it can be before a byte of the package is fetched.
fdn::Result<fs::path> download_release(UpdaterManager& updater, const Release& release) {
    // The key, the signature file and the version field are checked before any request or file is
    // made, so a release that cannot pass costs no download.
    const UpdaterConfig& config = updater.config();
    const UpdaterPublicKey key = TRY(parse_updater_public_key(config.public_key));
    const ReleaseSignature signature = TRY(parse_release_signature(release.signature));
    TRY(check_release_signature(key, signature, release.version));
    DownloadClient client = TRY(download_client_for(release.url, config.env, DownloadTiming{config.stall}));
    std::error_code ec;
    fs::create_directories(config.download_dir, ec);
    if (ec) return fdn::fail("cannot create " + config.download_dir.string() + ": " + ec.message());
    // The package arrives under a random name and gets its final name only after it has been
    // verified, so a file named update-... in this folder has passed its signature check.
    PartialFile file(config.download_dir / (".download-" + fdn::uuid_v4_simple()));
    TRY(file.open());
    std::uint64_t received = 0, total = 0;
    bool too_large = false, write_failed = false;
    fdn::Blake2b512 digest;
    client.request.on_final_head = [&](int, const fdn::HttpHeaders& headers) {
        if (auto length = announced_length(headers)) total = *length;
    };
    client.request.body_sink = [&](std::string_view chunk) {
        // The received count never exceeds the limit, so the subtraction cannot wrap. With a limit
        // of 100 and 90 received, a chunk of 10 is accepted and one of 11 ends the download before
        // any of it is written.
        if (chunk.size() > config.max_package_bytes - received) {
            too_large = true;
            return false;
        }
        received += chunk.size();
        // The digest grows with each chunk, so a prehashed package need not be read back from disk
        // for its check.
        if (signature.prehashed) digest.update(chunk);
        if (!file.write(chunk)) {
            write_failed = true;
            return false;
        }
        updater.set_progress(download_percent(received, total));
        return true;
    };
    auto response = fdn::http_request(client.request);
    // The sink's own reasons are read before the response, so a transfer that it stopped is
    // reported as too large or not writable rather than as a general download failure.
    if (too_large) return fdn::fail(std::string(kTooLarge));
    if (write_failed) return fdn::fail("cannot write " + file.path().string());
    if (!response) return fdn::fail(fdn::Error::context("update download failed", response.error().error()));
    if (response->status != 200) return fdn::fail("update download failed: HTTP status " + std::to_string(response->status));
    // Closing comes before the verification and the rename, so an error that the system reports
    // only at close still drops the package.
    TRY(file.close());
    if (signature.prehashed) {
        const auto d = digest.finish();
        TRY(verify_package_signature(key, signature, std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    } else {
        TRY(file.verify_whole(key, signature));
    }
    const fs::path held = config.download_dir / ("update-" + release.version + ".tar.zst");
    // Both names lie in the same folder, so this is a plain rename, and it replaces a package kept
    // earlier for the same version. Only after it succeeds is the file marked as kept; a failed
    // rename leaves the temporary file to the destructor.
    fs::rename(file.path(), held, ec);
    if (ec) return fdn::fail("cannot keep the update in " + held.string() + ": " + ec.message());
    file.keep();
    return held;
}

void log_line(const ShellTasks& app, const std::string& line) {
    if (app.log) app.log(line);
}

constexpr auto kInstallDelay = std::chrono::milliseconds(500);
constexpr auto kIdlePoll = std::chrono::milliseconds(750);

// The shell's windows the user can see or get back from the task bar: visible or minimized, and any
// whose state cannot be read. A loop that does not answer in time (busy, or ended) counts as showing
// one; the wait is bounded so that the watcher can always be stopped.
std::size_t shown_windows(const ShellTasks& app) {
    // The promise is shared with the posted task because this function may give up waiting and
    // return before the loop runs the task, which must still find a live promise to set.
    auto counted = std::make_shared<std::promise<std::size_t>>();
    auto answer = counted->get_future();
    app.loop.post([&windows = app.windows, &controls = app.controls, counted] {
        std::size_t n = 0;
        for (const auto& label : windows.window_labels()) {
            const auto state = controls.window_state(label);
            if (!state || state->visible || state->minimized) ++n;
        }
        counted->set_value(n);
    });
    if (answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return 1;
    const std::size_t shown = [&answer]() -> std::size_t {
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return 1;
        }
    }();
    pause_after_loop_call();
    return shown;
}

// A failure is ignored: a package left behind goes when settle_update_leftovers empties the
// download folder.
void remove_package(const HeldUpdate& update) {
    std::error_code ec;
    fs::remove(update.package, ec);
}

}  // namespace

fdn::Result<FeedRelease> read_release_feed(std::string_view body) { return read_feed(body); }

bool is_updater_operation(std::string_view operation) {
    return operation == "check" || operation == "download" || operation == "install" ||
           operation == "download_and_install";
}

fdn::Result<std::string> run_updater_operation(std::string_view operation, std::string_view) {
    if (!is_updater_operation(operation)) return fdn::fail("the updater has no operation " + std::string(operation));
    return plugin_not_yet();
}

UpdaterManager::UpdaterManager(UpdaterConfig config) : config_(std::move(config)) {}

// The list is swapped out under the lock and joined without it, so a worker that is just calling
// start_thread can get the lock and finish. Every thread is asked to stop before the first join,
// so their endings overlap instead of adding up.
UpdaterManager::~UpdaterManager() {
    std::vector<Worker> workers;
    {
        std::lock_guard lock(workers_mutex_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.thread.request_stop();
    for (auto& w : workers) w.thread.join();
}

// Returns false when the system cannot start another thread; the body is then never run. The body
// may refer to this manager, because the destructor joins the threads before the members go away.
bool UpdaterManager::start_thread(std::function<void(std::stop_token)> body) {
    std::lock_guard lock(workers_mutex_);
    // Threads that have ended are joined here, so the list holds only the few that still run.
    std::erase_if(workers_, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        workers_.push_back(Worker{std::jthread([body = std::move(body), done](std::stop_token stop) {
                                      body(stop);
                                      // The flag is set as the thread's last step, so a join on a
                                      // thread that shows it waits only briefly, even under
                                      // workers_mutex_.
                                      done->store(true);
                                  }),
                                  done});
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// Waits the full time unless a stop is requested, and returns false on a stop. The predicate is
// constantly false, so a spurious wake-up does not shorten the wait.
bool UpdaterManager::pause(std::stop_token stop, std::chrono::milliseconds wait) {
    std::unique_lock lock(pause_mutex_);
    pause_cv_.wait_for(lock, stop, wait, [] { return false; });
    return !stop.stop_requested();
}

json::Value UpdaterManager::status() const {
    std::lock_guard lock(mutex_);
    return json::Value::ordered_object()
        .set("status", status_)
        .set("updateInfo", update_info_.value_or(json::Value()))
        .set("downloadProgress", progress_)
        .set("error", text_or_null(error_))
        .set("lastCheckedAt", text_or_null(last_checked_at_));
}

json::Value UpdaterManager::status_for_page() const {
    json::Value doc = status();
    doc.set("currentVersion", config_.current_version).set("isPackaged", config_.packaged);
    return doc;
}

// Changes only the members named in the patch, and ignores unknown names. A value of the wrong
// type leaves status as it was, sets the progress to 0 and clears error and lastCheckedAt, so null
// is the way to clear those two. A patch that is no object changes nothing.
void UpdaterManager::apply(const json::Value& patch) {
    if (!patch.is_ordered_object() && !patch.is_object()) return;
    std::lock_guard lock(mutex_);
    auto one = [&](std::string_view name, const json::Value& value) {
        if (name == "status") {
            if (value.is_string()) status_ = value.as_string();
        } else if (name == "updateInfo") {
            update_info_ = value;
        } else if (name == "downloadProgress") {
            progress_ = value.is_u64() ? static_cast<std::uint32_t>(value.as_u64()) : 0;
        } else if (name == "error") {
            error_ = value.is_string() ? std::optional<std::string>(value.as_string()) : std::nullopt;
        } else if (name == "lastCheckedAt") {
            last_checked_at_ = value.is_string() ? std::optional<std::string>(value.as_string()) : std::nullopt;
        }
    };
    if (patch.is_ordered_object())
        for (const auto& [name, value] : patch.as_ordered_object()) one(name, value);
    else
        for (const auto& [name, value] : patch.as_object()) one(name, value);
}

// The test and the change to checking happen under one lock, so of two simultaneous callers only
// one gets true. A held update also refuses a check, whatever the status says. After error or
// not-available, with nothing held, a new check may begin.
bool UpdaterManager::begin_check() {
    std::lock_guard lock(mutex_);
    if (held_ || status_ == "checking" || status_ == "available" || status_ == "downloading" || status_ == "installing")
        return false;
    status_ = "checking";
    error_.reset();
    return true;
}

// Only the stored value changes and no event is sent, so a page sees the running percentage when
// it asks for the status.
void UpdaterManager::set_progress(std::uint32_t percent) {
    std::lock_guard lock(mutex_);
    progress_ = percent;
}

// The answer can be out of date as soon as the lock is released. Code that goes on to install must
// still cope with take_held or begin_install giving nothing.
bool UpdaterManager::holds_update() const {
    std::lock_guard lock(mutex_);
    return held_.has_value();
}

void UpdaterManager::hold(HeldUpdate update) {
    std::lock_guard lock(mutex_);
    held_ = std::move(update);
}

// Empties the slot in the same step, so two takers can never get the same package. The status
// stays as it was, unlike in begin_install.
std::optional<HeldUpdate> UpdaterManager::take_held() {
    std::lock_guard lock(mutex_);
    return std::exchange(held_, std::nullopt);
}

// Taking the update and setting the status form one step. Were the lock released between them,
// begin_check could find nothing held and a status of downloaded, and start a new check during the
// install.
std::optional<HeldUpdate> UpdaterManager::begin_install() {
    std::lock_guard lock(mutex_);
    auto taken = std::exchange(held_, std::nullopt);
    if (taken) {
        status_ = "installing";
        error_.reset();
    }
    return taken;
}

// An unknown total gives 0. 1500 of 2000 bytes give 75, and 2000 of 2000 give 99: the full 100 is
// set by run_update_check once the package is verified and held.
std::uint32_t download_percent(std::uint64_t received, std::uint64_t total) {
    if (total == 0) return 0;
    // received * 100 in 64 bits, as the progress has always been counted; a received count that
    // large is far past any limit.
    const std::uint64_t percent = received * 100 / total;
    return percent > 99 ? 99 : static_cast<std::uint32_t>(percent);
}

fdn::Result<std::string> release_date_text(std::string_view rfc3339) {
    auto parsed = fdn::parse_rfc3339(rfc3339);
    if (!parsed) return fdn::fail("the release feed's pub_date is not an RFC 3339 date-time: " + std::string(rfc3339));
    const fdn::CivilTime c = fdn::civil_at(parsed->instant, parsed->offset_seconds);
    char date[64];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d %d:%02d:%02d.", c.year, c.month, c.day, c.hour, c.minute, c.second);
    // Adding 1,000,000,000 keeps the leading zeros: 120,000,000 ns becomes 1120000000, and without
    // its first digit 120000000, which the loop trims to 12. At least one digit stays, so a whole
    // second ends in .0.
    std::string fraction = std::to_string(1'000'000'000u + c.nanosecond).substr(1);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    // The sign is written separately, so the divisions work on a positive number: -19800 seconds
    // give 5 hours and 30 minutes, written as -05:30:00.
    const int offset = parsed->offset_seconds < 0 ? -parsed->offset_seconds : parsed->offset_seconds;
    char zone[32];
    std::snprintf(zone, sizeof zone, " %c%02d:%02d:%02d", parsed->offset_seconds < 0 ? '-' : '+', offset / 3600,
                  offset / 60 % 60, offset % 60);
    return std::string(date) + fraction + zone;
}

// Nothing means that one of the two could not be read; callers here treat that as not newer.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate), b = parse_version(current);
    if (!a || !b) return std::nullopt;
    return compare_versions(*a, *b) > 0;
}

// The patch is applied first and the complete status is then sent, so pages need not merge
// anything. The text is made before the post and keeps this moment's state even if the loop runs
// the task later. A null patch sends the current state again.
void emit_update_event(const ShellTasks& app, UpdaterManager& updater, const json::Value& patch) {
    updater.apply(patch);
    std::string payload = json::to_compact(updater.status());
    app.loop.post([&pages = app.pages, payload = std::move(payload)] { pages.emit(kUpdateEvent, payload, std::nullopt); });
}

// Blocks through the feed request and the whole download, so it belongs on a worker. It returns
// the status as it stands at the end; failures are told through status and error, not through the
// return type.
json::Value run_update_check(const ShellTasks& app, UpdaterManager& updater, bool interactive) {
    const UpdaterConfig& config = updater.config();
    if (!config.packaged) {
        if (interactive) show_message_dialog(app, "Lumenweaver", "Auto-update is disabled in development mode.");
        return updater.status();
    }
    if (!updater.begin_check()) return updater.status();
    // begin_check has already set the status to checking; the null patch only tells the pages.
    emit_update_event(app, updater, json::Value());
    auto failed_check = [&](const fdn::Error& failure) {
        log_line(app, "update check error: " + failure.text);
        emit_update_event(app, updater, json::Value::ordered_object().set("status", "error").set("error", failure.text));
        if (interactive) show_message_dialog(app, "Update Check Failed", "Could not check for updates.");
        return updater.status();
    };
    // The key is parsed here only to fail before any network request when it is unusable.
    // download_release parses it again for its own use.
    if (auto key = parse_updater_public_key(config.public_key); !key)
        return failed_check(fdn::Error::context("updater unavailable", std::move(key).error()));
    auto release = fetch_feed(config);
    if (!release) return failed_check(fdn::Error::context("update check failed", std::move(release).error()));
    // If either version cannot be read, the answer counts as not newer, so nothing is downloaded
    // on a doubtful comparison.
    if (!is_newer_version(release->version, config.current_version).value_or(false)) {
        emit_update_event(app, updater, json::Value::ordered_object().set("status", "not-available").set("lastCheckedAt", now_millis()));
        if (interactive)
            show_message_dialog(app, "Lumenweaver", "You're already on the latest version (v" + config.current_version + ").");
        return updater.status();
    }
    log_line(app, "update available: v" + release->version);
    emit_update_event(app, updater, json::Value::ordered_object().set("status", "available").set("updateInfo", release_info(*release)));
    // The download follows at once, without a question to the user. The available state is
    // therefore brief, and begin_check refuses a second check during it as well.
    emit_update_event(app, updater,
                      json::Value::ordered_object().set("status", "downloading").set("downloadProgress", 0));
    auto package = download_release(updater, *release);
    // A failed download shows no dialog, even for an interactive check; the log and the error
    // status carry the reason.
    if (!package) {
        log_line(app, "update download error: " + package.error().text);
        emit_update_event(app, updater, json::Value::ordered_object().set("status", "error").set("error", package.error().text));
        return updater.status();
    }
    // Held before the line says so: whoever reads the log as the update's state (a page asking to
    // install it, a quit) then finds it held.
    updater.hold(HeldUpdate{release->version, *package});
    log_line(app, "update downloaded: v" + release->version);
    emit_update_event(app, updater,
                      json::Value::ordered_object()
                          .set("status", "downloaded")
                          .set("downloadProgress", 100)
                          .set("lastCheckedAt", now_millis()));
    // The thread gets its own copy of app, since the caller's may be gone by the time it runs. The
    // updater can be a reference because its destructor joins the thread.
    if (config.tray_only &&
        !updater.start_thread([app, &updater](std::stop_token stop) { idle_install_watcher(app, updater, stop); }))
        log_line(app, "cannot start the idle install watcher");
    return updater.status();
}

// Looks at the feed without touching the manager's status or starting a download. Null stands for
// no offer, which covers an unpackaged shell, no newer version and a signature that fails its
// first checks. A bad key or a failed feed request is an error.
fdn::Result<json::Value> check_release_feed(const ShellTasks& app, const UpdaterManager& updater) {
    const UpdaterConfig& config = updater.config();
    if (!config.packaged) return json::Value();
    const UpdaterPublicKey key = TRY_CTX(parse_updater_public_key(config.public_key), "updater unavailable");
    const Release release = TRY_CTX(fetch_feed(config), "update check failed");
    if (!is_newer_version(release.version, config.current_version).value_or(false)) return json::Value();
    // A page hears only of a release that this shell would go on to download; any other is no
    // release for it, and the log says why.
    auto verified = [&]() -> fdn::Result<void> {
        const ReleaseSignature signature = TRY(parse_release_signature(release.signature));
        return check_release_signature(key, signature, release.version);
    }();
    if (!verified) {
        log_line(app, "update v" + release.version + " not offered: " + verified.error().text);
        return json::Value();
    }
    return release_info(release);
}

// Answers ok as soon as the install is scheduled, not when it is done. The delay leaves half a
// second for the reply to go out before the restart; a later failure is seen only in the status
// and the log.
fdn::Result<json::Value> install_downloaded_update(const ShellTasks& app, UpdaterManager& updater) {
    if (!updater.holds_update())
        return json::Value::ordered_object().set("ok", false).set("reason", "No update downloaded");
    // One delayed install at a time: a request while one waits is answered by it.
    if (!updater.install_pending.exchange(true)) {
        const bool started = updater.start_thread([app, &updater](std::stop_token stop) {
            const bool go = updater.pause(stop, kInstallDelay);
            // Cleared before the install begins, so a new request can be scheduled after a failed
            // one. A stop during the delay clears it too, but installs nothing.
            updater.install_pending.store(false);
            if (go) install_update_and_restart(app, updater);
        });
        if (!started) {
            updater.install_pending.store(false);
            return fdn::fail("cannot start the update install");
        }
    }
    return json::Value::ordered_object().set("ok", true);
}

// The delayed install and the idle watcher can both arrive here; begin_install gives the update to
// one of them and the other returns. After a successful install the call comes back only if
// config.restart does.
void install_update_and_restart(const ShellTasks& app, UpdaterManager& updater) {
    auto update = updater.begin_install();
    if (!update) return;
    log_line(app, "installing update and restarting");
    const UpdaterConfig& config = updater.config();
    if (auto installed = install_release_package(update->package, config.resource_dir, config.program_name,
                                             InstallOptions{.rename_exchange = config.rename_exchange}); !installed) {
        // Held again before the line says it failed, so an install asked for on reading it goes on.
        updater.hold(std::move(*update));
        log_line(app, "update install failed: " + installed.error().text);
        emit_update_event(app, updater,
                          json::Value::ordered_object().set("status", "error").set("error", installed.error().text));
        return;
    }
    // The new release is already in place, so the package is no longer needed. It has to go before
    // the restart, since a successful restart_in_place does not return.
    remove_package(*update);
    if (config.shutdown_on_shell_exit) config.shutdown_on_shell_exit();
    const fs::path program = config.resource_dir / config.program_name;
    if (config.restart) return config.restart(program);
    const fdn::Error failed = restart_in_place(program, config.command_line, config.env.entries());
    // Reached only when the new program could not be started.
    log_line(app, "update restart failed: " + failed.text);
    // std::_Exit runs no destructors or exit handlers and need not write out stdio buffers, so
    // they are flushed first to keep the last log line.
    std::fflush(nullptr);
    std::_Exit(1);
}

// Waits for a moment without shown windows and then installs. It ends on a stop, or once the
// update has been taken by someone else. A failed install ends it too, leaving the update held for
// a request or the quit.
void idle_install_watcher(const ShellTasks& app, UpdaterManager& updater, std::stop_token stop) {
    const UpdaterConfig& config = updater.config();
    while (updater.pause(stop, kIdlePoll) && updater.holds_update()) {
        if (config.pass_supervisor_lock) config.pass_supervisor_lock();
        if (shown_windows(app) == 0 && config.tray_only) return install_update_and_restart(app, updater);
    }
}

// Installs without a restart, a status change or an event. Nothing held counts as success. The
// package is removed even when the install fails, so unlike install_update_and_restart this is a
// single try.
fdn::Result<void> install_held_update_at_quit(UpdaterManager& updater) {
    auto update = updater.take_held();
    if (!update) return {};
    const UpdaterConfig& config = updater.config();
    auto installed = install_release_package(update->package, config.resource_dir, config.program_name,
                                             InstallOptions{.rename_exchange = config.rename_exchange});
    remove_package(*update);
    return installed;
}

}  // namespace lwcore
