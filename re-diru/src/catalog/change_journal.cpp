#include "catalog/change_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "catalog/catalog_file.hpp"
#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/json.hpp"
#include "foundation/process.hpp"
#include "service_core/os_error.hpp"

namespace rediru {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fdn::json::Value;

namespace {

// A copy of a replaced bundle ("<appId>-replaced-<stamp>[-<n>].zuzod") while it is written: "." and
// the copy's name, then this.
constexpr std::string_view kCopyPartSuffix = ".part";
constexpr std::string_view kBundleSuffix = ".zuzod";

// The record lists a few paths per app; a request names few apps.
constexpr std::size_t kChangeRecordBound = 4 * 1024 * 1024;

fs::path record_path(const fs::path& root) { return root / "_incoming" / ".catalog-change.json"; }
fs::path lock_path(const fs::path& root) { return root / "_incoming" / ".catalog.lock"; }
// The waiting flag: locked by a change while it waits for another process's lock of catalog changes
// (one waiter holds it at a time), its modification time touched at each try; a change that finds it
// held and freshly touched lets the waiting process go first for a moment. Only ever locked and
// touched, never written.
fs::path waiting_path(const fs::path& root) { return root / "_incoming" / ".catalog.wait"; }

// Between attempts at the lock of catalog changes held elsewhere: growing from the first to the
// longest pause, but every kFlagPoll for the change holding the waiting flag, so that the lock lies
// free for at most that long between a busy process's change and the waiter's. A change that finds the
// flag held by another process that moves (below) lets that process go first, trying again only every
// kYieldPoll (the flag's holder takes the lock as soon as it is free); nobody yields to a holder that
// does not move, so that it costs the others one turn in all. A change raises the flag only once it
// has waited kRaiseAfter, longer than the longest pause, and has seen the flag free for
// kFreeBeforeRaise: a busy process's next change, which waits from the moment its last one let go,
// leaves the flag to a process that has been waiting longer rather than take it every time; a change
// of a quiet process (below) raises it as soon as it finds it free, so that a single change beside
// busy processes goes next: a process whose last change ended more than kQuietFor ago tries every
// kFlagPoll from the start. Only these and the flag's holder try that often, so that the waits cost
// the changes in progress little of the machine.
//
// The flag's holder moves while its process is not stopped (by a signal or a debugger, as /proc shows
// the process holding the flag's lock) and the flag's modification time lies within kFreshFlag of the
// clock, either way (file times follow the system clock, which may be set back or forth). A disk
// that keeps whole seconds (ext4 of 128-byte inodes, ext3, HFS+; FAT even ones, kCoarsestTimes) shows
// each touch up to that much before it: a time of whole seconds counts that much later. kFreshFlag
// leaves a waiter that runs late on a loaded machine (its tries waiting for the processor or for its
// blocking pool) its turn; it bounds what a holder that stops moving costs where its process cannot
// be seen (another pid namespace) or is held without being stopped (a frozen control group).
constexpr auto kFirstPause = std::chrono::microseconds(500);
constexpr auto kLongestPause = std::chrono::microseconds(10'000);
constexpr auto kFlagPoll = std::chrono::microseconds(1'000);
constexpr auto kYieldPoll = std::chrono::microseconds(5'000);
constexpr auto kFreshFlag = std::chrono::seconds(1);
constexpr auto kCoarsestTimes = std::chrono::seconds(2);
constexpr auto kRaiseAfter = std::chrono::microseconds(25'000);
constexpr auto kFreeBeforeRaise = std::chrono::microseconds(5'000);
constexpr auto kQuietFor = std::chrono::seconds(1);

Value path_list(const std::vector<fs::path>& paths) {
    fdn::json::Array list;
    for (const auto& p : paths) list.emplace_back(p.native());
    return Value(std::move(list));
}

Value change_value(const CatalogChange& change) {
    fdn::json::Array ids;
    for (const auto& id : change.app_ids) ids.emplace_back(id);
    fdn::json::Array moves;
    for (const auto& m : change.moves)
        moves.push_back(Value::object().set("from", m.from.native()).set("to", m.to.native()));
    return Value::object()
        .set("adds", change.adds)
        .set("appIds", Value(std::move(ids)))
        .set("moves", Value(std::move(moves)))
        .set("removeOnUndo", path_list(change.remove_on_undo))
        .set("removeEmptyOnUndo", path_list(change.remove_empty_on_undo))
        .set("removeOnDone", path_list(change.remove_on_done));
}

std::vector<std::string> texts_of(const Value& record, std::string_view name) {
    std::vector<std::string> out;
    if (const Value* list = record.find(name); list && list->is_array())
        for (const Value& item : list->as_array())
            if (item.is_string()) out.push_back(item.as_string());
    return out;
}

CatalogChange change_of(const Value& record) {
    CatalogChange change;
    const Value* adds = record.find("adds");
    change.adds = !adds || !adds->is_bool() || adds->as_bool();
    change.app_ids = texts_of(record, "appIds");
    if (const Value* moves = record.find("moves"); moves && moves->is_array())
        for (const Value& m : moves->as_array()) {
            const Value* from = m.find("from");
            const Value* to = m.find("to");
            if (from && to && from->is_string() && to->is_string())
                change.moves.push_back({from->as_string(), to->as_string()});
        }
    for (auto& p : texts_of(record, "removeOnUndo")) change.remove_on_undo.emplace_back(std::move(p));
    for (auto& p : texts_of(record, "removeEmptyOnUndo")) change.remove_empty_on_undo.emplace_back(std::move(p));
    for (auto& p : texts_of(record, "removeOnDone")) change.remove_on_done.emplace_back(std::move(p));
    return change;
}

// Whether the catalog on disk shows the change: every app in it for an adding change, none for a
// taking-out one.
bool catalog_shows(const Value& catalog, const CatalogChange& change) {
    for (const auto& id : change.app_ids)
        if (catalog_app_category(catalog, id).has_value() != change.adds) return false;
    return true;
}

void undo(const CatalogChange& change) {
    for (auto it = change.moves.rbegin(); it != change.moves.rend(); ++it)
        if (something_at(it->to) && !something_at(it->from)) (void)std::rename(it->to.c_str(), it->from.c_str());
    for (const auto& p : change.remove_on_undo) (void)::unlink(p.c_str());
    for (const auto& p : change.remove_empty_on_undo) (void)::rmdir(p.c_str());
}

fdn::Error lock_failure(const fs::path& path, const fdn::OsError& error) {
    const int status = shortage_status(error, 500);
    auto failure = error.in("lock catalog changes: " + path.native()).with_status(status);
    if (status == 503) failure.with_header("Retry-After", "2");
    return failure;
}

// One attempt at the lock of catalog changes, making "_incoming" when missing: the lock, nothing
// while another open file holds it, or the failure.
fdn::Result<std::optional<fdn::FileLock>> take_lock(const fs::path& root) {
    const fs::path path = lock_path(root);
    auto take = [&] { return fdn::try_lock_exclusive(path.native(), 0644, fdn::LockPath::regular_file_only); };
    auto lock = take();
    if (!lock && lock.error().not_found()) {
        if (auto made = fdn::create_folders(path.parent_path().native()); !made)
            return fdn::fail("create _incoming: " + made.error().described(), shortage_status(made.error(), 500));
        lock = take();
        // A change refused here stores nothing: not even the folder made for its lock.
        if (!lock && !fdn::lock_is_held(lock.error())) (void)::rmdir(path.parent_path().c_str());
    }
    if (lock) return std::optional(std::move(*lock));
    if (fdn::lock_is_held(lock.error())) return std::optional<fdn::FileLock>();
    return fdn::fail(lock_failure(path, lock.error()));
}

// The flag of a waiting change: taken, held by another process's waiting change (that moves, or
// not), or neither (no "_incoming" yet: nobody waits). Taken as the lock file is, never through a
// link.
struct WaitingFlag {
    std::optional<fdn::FileLock> lock;
    bool held_elsewhere = false;
    bool moving = false;  // held elsewhere, and its holder moves (asked only by a change that may yield)
};

// Whether the flag at `path` was touched within kFreshFlag of now, either way, its time of whole
// seconds counted kCoarsestTimes later; its device and file number when it was.
std::optional<std::pair<dev_t, ino_t>> touched_lately(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto since = std::chrono::seconds(now.tv_sec - st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(now.tv_nsec - st.st_mtim.tv_nsec);
    // A time the disk cut to the second: the touch may have come up to the coarsest such cut later.
    // One that falls on a whole second by chance on a disk of finer times passes for one more moment.
    const auto late = st.st_mtim.tv_nsec == 0 ? std::chrono::nanoseconds(kCoarsestTimes) : std::chrono::nanoseconds(0);
    if (since >= kFreshFlag + late || since <= -kFreshFlag) return std::nullopt;
    return std::pair(st.st_dev, st.st_ino);
}

}  // namespace

// Who holds the waiting flag's lock, for a change that may let it go first; one for the process. The
// holder found is followed through its own descriptor of the flag (/proc/<pid>/fdinfo shows the lock
// that descriptor holds), a few small reads a try, and a new holder is first looked for among those
// found before (the other re-diru over the root, taking their turns), through their descriptors.
// Only a holder found neither way is looked up in /proc/locks, which lists every lock on the machine,
// costs the more the more there are (each read of it walks the list from its start, holding up the
// machine's lock calls) and is read no more often than every kLookAgain nor for more than
// 1/kListingShare of the processor's time: a holder not found meanwhile counts as moving, so a stopped
// one costs its turn at most. /proc/locks names a file by its file system's device, which on btrfs is
// not the one the file shows (that is its subvolume's): a line of the flag's file number names the flag
// when its device is the file's or that of the mount the file lies on (/proc/self/mountinfo).
class WaitingFlagHolder {
public:
    // The process holding the flock(2) lock of the flag at `path`, whose device and file number are
    // `dev`/`ino`: nothing when none is seen (no /proc, no such lock any more, a process of another
    // pid namespace, or past kLocksBound of other locks).
    std::optional<pid_t> of(const fs::path& path, dev_t dev, ino_t ino) {
        const auto now = std::chrono::steady_clock::now();
        if (seen_ && seen_->dev == dev && seen_->ino == ino) {
            if (seen_->fd >= 0 && holds_through(*seen_->pid, seen_->fd, dev, ino)) return seen_->pid;
            // A holder that cannot be followed stands as last found for a while.
            if (seen_->fd < 0 && now < seen_->until) return seen_->pid;
        }
        // A new holder: commonly one of the re-diru found before, taking its turn again.
        for (const pid_t peer : peers_)
            if (const auto fd = descriptor_of(peer, dev, ino)) {
                seen_ = Seen{dev, ino, peer, *fd, now};
                return peer;
            }
        seen_ = Seen{dev, ino, std::nullopt, -1, now + kLookAgain};
        if (now < next_listing_) return std::nullopt;
        const auto cpu_before = thread_time();
        const auto pid = listed_holder(path, dev, ino);
        if (pid) {
            seen_->pid = pid;
            if (const auto fd = descriptor_of(*pid, dev, ino)) {
                seen_->fd = *fd;
                std::erase(peers_, *pid);
                if (peers_.size() == kPeersKept) peers_.pop_back();
                peers_.insert(peers_.begin(), *pid);
            }
        }
        const auto took = std::chrono::nanoseconds(thread_time() - cpu_before);
        next_listing_ = now + std::max<std::chrono::steady_clock::duration>(kLookAgain, took * kListingShare);
        return pid;
    }

private:
    // Past this much of /proc/locks (some 400,000 locks, whose reading takes minutes) the holder is not
    // looked for further.
    static constexpr std::size_t kLocksBound = 32 * 1024 * 1024;
    static constexpr std::size_t kSmallProcFile = 64 * 1024;
    // /proc/locks is read again at most every kLookAgain, and for at most 1/kListingShare of the time
    // in processor time.
    static constexpr auto kLookAgain = std::chrono::milliseconds(20);
    static constexpr int kListingShare = 20;
    static constexpr std::size_t kPeersKept = 8;

    struct Seen {
        dev_t dev;
        ino_t ino;
        std::optional<pid_t> pid;
        int fd;  // the holder's descriptor of the flag; -1 when it cannot be seen (none, another user's)
        std::chrono::steady_clock::time_point until;  // how long a holder not followed stands
    };

    // This thread's processor time, in nanoseconds.
    static std::int64_t thread_time() {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    }

    static std::string proc_path(pid_t pid, const char* what, int fd) {
        return "/proc/" + std::to_string(pid) + "/" + what + "/" + std::to_string(fd);
    }

    // Whether the process's descriptor `fd` is the flag's file and holds a flock(2) lock of it.
    static bool holds_through(pid_t pid, int fd, dev_t dev, ino_t ino) {
        struct stat st {};
        if (::stat(proc_path(pid, "fd", fd).c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return false;
        bool holds = false;
        // "lock:\t1: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF", one line for each
        // lock the descriptor holds (never one it waits for).
        (void)fdn::read_regular_lines(proc_path(pid, "fdinfo", fd), kSmallProcFile, [&](std::string_view line) {
            holds = line.starts_with("lock:") && line.find(" FLOCK ") != std::string_view::npos;
            return !holds;
        });
        return holds;
    }

    // The holder's descriptor of the flag, when its descriptors can be seen.
    static std::optional<int> descriptor_of(pid_t pid, dev_t dev, ino_t ino) {
        DIR* listing = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (listing == nullptr) return std::nullopt;
        std::optional<int> found;
        while (const dirent* entry = ::readdir(listing)) {
            int fd = -1;
            const std::string_view name = entry->d_name;
            const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
            if (ec != std::errc() || ptr != name.data() + name.size()) continue;
            if (holds_through(pid, fd, dev, ino)) {
                found = fd;
                break;
            }
        }
        ::closedir(listing);
        return found;
    }

    // The device of the mount `path` lies on, as /proc/self/mountinfo shows it.
    static std::optional<dev_t> mount_device(const fs::path& path) {
        struct statx sx {};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 ||
            !(sx.stx_mask & STATX_MNT_ID))
            return std::nullopt;
        // "<mount id> <parent id> <major>:<minor> <root> <mount point> ..."
        const std::string id = std::to_string(sx.stx_mnt_id) + " ";
        std::optional<dev_t> device;
        (void)fdn::read_regular_lines("/proc/self/mountinfo", kLocksBound, [&](std::string_view line) {
            if (!line.starts_with(id)) return true;
            unsigned major = 0, minor = 0;
            const std::string field(line.substr(0, std::min<std::size_t>(line.size(), 128)));
            if (std::sscanf(field.c_str(), "%*u %*u %u:%u", &major, &minor) == 2) device = ::makedev(major, minor);
            return false;
        });
        return device;
    }

    // The holder /proc/locks names: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    // (major and minor in hex); a lock waited for is listed as "<n>: -> FLOCK ..." and holds nothing.
    // A pid of 0 is a process of another pid namespace.
    std::optional<pid_t> listed_holder(const fs::path& path, dev_t dev, ino_t ino) {
        std::optional<pid_t> holder;
        (void)fdn::read_regular_lines("/proc/locks", kLocksBound, [&](std::string_view line) {
            char kind[16] = {};
            long pid = 0;
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            const std::string text(line.substr(0, std::min<std::size_t>(line.size(), 160)));
            if (std::sscanf(text.c_str(), "%*d: %15s", kind) != 1) return true;
            if (std::string_view(kind) == "->") return true;
            if (std::sscanf(text.c_str(), "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major, &minor, &inode) != 5 ||
                std::string_view(kind) != "FLOCK" || inode != ino)
                return true;
            const dev_t listed = ::makedev(major, minor);
            if (listed != dev) {
                if (!mount_device_) mount_device_ = mount_device(path);
                if (*mount_device_ != listed) return true;
            }
            if (pid > 0) holder = static_cast<pid_t>(pid);
            return false;
        });
        return holder;
    }

    std::optional<Seen> seen_;
    std::vector<pid_t> peers_;  // the holders last found in /proc/locks and followed, the latest first
    std::chrono::steady_clock::time_point next_listing_;
    std::optional<std::optional<dev_t>> mount_device_;
};

namespace {

// Whether the flag at `path`, held by another open file, has a holder that moves.
bool holder_moves(const fs::path& path, WaitingFlagHolder& holders) {
    const auto touched = touched_lately(path);
    if (!touched) return false;
    const auto holder = holders.of(path, touched->first, touched->second);
    return !holder || !fdn::process_stopped(*holder);
}

// With `holders`, whether a flag held elsewhere moves is found out too.
fdn::Result<WaitingFlag> take_waiting_flag(const fs::path& root, WaitingFlagHolder* holders) {
    const fs::path path = waiting_path(root);
    auto lock = fdn::try_lock_exclusive(path.native(), 0644, fdn::LockPath::regular_file_only);
    if (lock) return WaitingFlag{std::move(*lock), false, false};
    if (fdn::lock_is_held(lock.error()))
        return WaitingFlag{std::nullopt, true, holders != nullptr && holder_moves(path, *holders)};
    if (lock.error().not_found()) return WaitingFlag{};
    return fdn::fail(lock_failure(path, lock.error()));
}

// Shows the others that this waiter moves. A flag that may not be touched (opened only for reading)
// shows nothing, and the others pass it by: the change then waits without turns.
void touch(const fdn::FileLock& flag) { (void)::futimens(flag.fd(), nullptr); }

// What one attempt at the lock of catalog changes found.
struct Attempt {
    std::optional<fdn::FileLock> lock;
    bool other_waits = false;  // not tried: another process waits for the lock, and goes first
    bool flag_free = false;    // nobody held the waiting flag
};

// One attempt, on the blocking pool. With `turns`: a change that finds another process's waiting
// flag held and moving lets that process go first when `may_yield`; one that finds the lock held
// raises the flag when `may_raise` (making its file the first time) and keeps it in `flag` until its
// wait ends, touching it at each attempt, so that the holder's next change lets it go first in turn.
// A change that gets the lock at once makes no flag file.
fdn::Result<Attempt> attempt_lock(const fs::path& root, bool turns, bool may_yield, bool may_raise,
                                  std::optional<fdn::FileLock>& flag, WaitingFlagHolder& holders) {
    bool flag_free = false;
    if (turns && !flag && may_yield) {
        flag_free = true;
        if (something_at(waiting_path(root))) {
            auto probe = TRY(take_waiting_flag(root, &holders));
            if (probe.held_elsewhere && probe.moving) return Attempt{std::nullopt, true, false};
            flag_free = !probe.held_elsewhere;
        }
    }
    auto taken = TRY(take_lock(root));
    if (taken) return Attempt{std::move(taken), false, false};
    if (turns && may_raise && !flag) flag = std::move(TRY(take_waiting_flag(root, nullptr)).lock);
    if (flag) touch(*flag);
    return Attempt{std::nullopt, false, flag_free};
}

bool is_copy_part(std::string_view name) {
    return name.starts_with('.') && name.ends_with(kCopyPartSuffix) &&
           name.substr(0, name.size() - kCopyPartSuffix.size()).ends_with(kBundleSuffix);
}

// Removes the copies of replaced bundles in the making (regular files only).
void remove_left_copies_in_the_making(const fs::path& root) {
    for_names_in_incoming(root, is_copy_part, [](int incoming, const char* name) {
        struct stat st {};
        if (::fstatat(incoming, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            (void)::unlinkat(incoming, name, 0);
    });
}

}  // namespace

struct CatalogStop::Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

void CatalogStop::begin(Clock::time_point cut) {
    std::lock_guard lk(mu_);
    if (begun_) return;
    refuse_at_ = (cut - kStopAnswerMargin).time_since_epoch().count();
    begun_ = true;
    // Each wake completes through its waiter's own executor; a waiter leaves the list (under mu_)
    // before its channel goes.
    for (Waiter* w : waiters_) (void)w->wake.try_send(boost::system::error_code{});
}

bool CatalogStop::too_late(Clock::duration held) const {
    if (!begun_) return false;
    return Clock::now() + held >= Clock::time_point(Clock::duration(refuse_at_.load()));
}

fdn::http::Task<void> CatalogStop::wait() {
    Waiter waiter(co_await asio::this_coro::executor);
    {
        std::lock_guard lk(mu_);
        if (!begun_) waiters_.push_back(&waiter);
    }
    struct Leave {
        CatalogStop& stop;
        Waiter& waiter;
        ~Leave() {
            std::lock_guard lk(stop.mu_);
            std::erase(stop.waiters_, &waiter);
        }
    } leave{*this, waiter};
    if (!begun_) {
        auto [woken] = co_await waiter.wake.async_receive(asio::as_tuple(asio::use_awaitable));
        if (woken) co_return;  // cancelled
    }
    // A cancelled wait ends here as well: the timer's wait ends early.
    asio::steady_timer refusal(waiter.wake.get_executor(), Clock::time_point(Clock::duration(refuse_at_.load())));
    (void)co_await refusal.async_wait(asio::as_tuple(asio::use_awaitable));
}

void CatalogStop::note_held(Clock::duration held) {
    std::lock_guard lk(mu_);
    held_[next_held_] = held;
    next_held_ = (next_held_ + 1) % kHeldKept;
}

CatalogStop::Clock::duration CatalogStop::longest_held() const {
    std::lock_guard lk(mu_);
    return *std::max_element(std::begin(held_), std::end(held_));
}

void OtherProcessWaits::begin() {
    std::lock_guard lk(mu_);
    if (!since_) since_ = std::chrono::steady_clock::now();
}

void OtherProcessWaits::end() {
    std::lock_guard lk(mu_);
    if (since_) total_ += std::chrono::steady_clock::now() - *since_;
    since_.reset();
}

std::chrono::steady_clock::duration OtherProcessWaits::total() const {
    std::lock_guard lk(mu_);
    return since_ ? total_ + (std::chrono::steady_clock::now() - *since_) : total_;
}

fdn::http::Task<fdn::Result<CatalogChangeLocks>> lock_catalog_changes(CatalogContext& ctx) {
    using namespace asio::experimental::awaitable_operators;
    const auto deadline = std::chrono::steady_clock::now() + ctx.change_wait;
    const auto others_before = ctx.other_process_waits.total();
    const fs::path root = ctx.agent_apps_root;
    // Names whose changes filled the wait: another process's when this process's changes waited for
    // its lock for half the wait or more, else this service's own queue.
    auto held_too_long = [&] {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ctx.change_wait).count();
        const bool others = (ctx.other_process_waits.total() - others_before) * 2 >= ctx.change_wait;
        std::string text = others ? "another process has been changing the catalog for " + std::to_string(seconds) +
                                        " s; try again"
                                  : "this service has been making the catalog changes queued in front of this one for " +
                                        std::to_string(seconds) + " s; try again";
        return fdn::fail(fdn::Error(std::move(text), 503).with_header("Retry-After", "2"));
    };
    auto stopping = [] { return fdn::fail(fdn::http::runtime_stopping_error()); };

    if (ctx.stop.too_late()) co_return stopping();
    auto queued = co_await (ctx.catalog_writers.lock_until(deadline) || ctx.stop.wait());
    if (queued.index() == 1) co_return stopping();
    auto writers = std::move(std::get<0>(queued));
    if (!writers) co_return held_too_long();

    // Polled, each attempt on the blocking pool and the pauses on the event loop, so that the wait
    // holds no thread and a stop can end it.
    asio::steady_timer pause(co_await asio::this_coro::executor);
    using Steady = std::chrono::steady_clock;
    const auto waiting_since = Steady::now();
    const bool quiet =
        waiting_since - Steady::time_point(Steady::duration(ctx.last_change_end.load())) > kQuietFor;
    std::optional<fdn::FileLock> flag;
    if (!ctx.waiting_flag_holder) ctx.waiting_flag_holder = std::make_shared<WaitingFlagHolder>();
    WaitingFlagHolder& holders = *ctx.waiting_flag_holder;
    std::optional<Steady::time_point> free_since;  // the flag found free at every attempt since
    bool yielded = false;
    auto between = kFirstPause;
    bool counted = false;
    struct Uncount {
        OtherProcessWaits& waits;
        bool& counted;
        ~Uncount() {
            if (counted) waits.end();
        }
    } uncount{ctx.other_process_waits, counted};
    for (;;) {
        if (ctx.stop.too_late()) co_return stopping();
        // A stop's changes have only its drain: they let nobody go first.
        const bool may_yield = !ctx.stop.begun();
        const auto before = Steady::now();
        const bool may_raise = quiet || (before - waiting_since >= kRaiseAfter && free_since &&
                                         before - *free_since >= kFreeBeforeRaise);
        auto tried = co_await fdn::http::try_run_blocking(
            [&] { return attempt_lock(root, ctx.turns, may_yield, may_raise, flag, holders); });
        if (!tried) co_return fdn::fail(std::move(tried.error()));
        if (tried->lock) {
            // During a stop, a change goes on only with time left to end and be answered before the
            // connections are cut (the locks go with the refusal).
            if (ctx.stop.too_late(ctx.stop.longest_held())) co_return stopping();
            co_return CatalogChangeLocks{{ctx}, std::move(*writers), std::move(*tried->lock)};
        }
        if (!counted) {
            ctx.other_process_waits.begin();
            counted = true;
        }
        const auto now = Steady::now();
        if (now >= deadline) co_return held_too_long();
        if (!tried->flag_free) {
            free_since.reset();
        } else if (!free_since) {
            free_since = before;
        }
        Steady::duration next = between;
        if (flag) {
            next = kFlagPoll;
        } else {
            if (tried->other_waits) {
                // Passed once for each change that lets another process go first.
                if (!yielded) fdn::crash_point("catalog.lock.yielded");
                yielded = true;
                next = kYieldPoll;
            } else {
                between = std::min(between * 2, kLongestPause);
            }
            if (quiet) next = kFlagPoll;
        }
        pause.expires_at(std::min(deadline, now + next));
        (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::optional<fdn::FileLock> try_lock_catalog_changes(const fs::path& root) {
    // Without "_incoming" the lock file cannot be made, and there is nothing to settle.
    auto lock = fdn::try_lock_exclusive(lock_path(root).native(), 0644, fdn::LockPath::regular_file_only);
    if (!lock) return std::nullopt;
    return std::move(*lock);
}

void for_names_in_incoming(const fs::path& root, const std::function<bool(std::string_view)>& wanted,
                           const std::function<void(int, const char*)>& act) {
    // The root may be a link of the user's; "_incoming" below it is only ever a folder of ours, so a
    // link in its place is not followed and nothing is done there.
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return;
    const int incoming = ::openat(root_fd, "_incoming", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(root_fd);
    if (incoming < 0) return;
    DIR* listing = ::fdopendir(incoming);
    if (listing == nullptr) {
        ::close(incoming);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (wanted(entry->d_name)) names.emplace_back(entry->d_name);
    for (const auto& name : names) act(incoming, name.c_str());
    ::closedir(listing);
}

std::string replaced_copy_part_name(std::string_view copy_name) {
    return "." + std::string(copy_name) + std::string(kCopyPartSuffix);
}

fdn::Result<> settle_left_changes(const fs::path& root) {
    (void)fdn::remove_stale_temp_files(record_path(root).native());
    remove_left_copies_in_the_making(root);
    return settle_catalog_change(root);
}

fdn::Result<> write_changed_catalog(CatalogContext& ctx, const fs::path& catalog_file, const LoadedCatalog& loaded,
                                    const Value& catalog) {
    if (ctx.after_catalog_read) ctx.after_catalog_read();
    // A change slower than the stop's estimate is refused rather than hold the stop up. Past this
    // check it is made however long the disk takes, and answered: its request holds its connection
    // until then (routes.cpp), and the stop waits.
    if (ctx.stop.too_late()) return fdn::fail(fdn::http::runtime_stopping_error());
    fdn::crash_point("catalog.change.writing");
    return write_catalog(catalog_file, loaded, catalog);
}

fdn::Result<> record_catalog_change(const fs::path& root, const CatalogChange& change) {
    const fs::path path = record_path(root);
    if (auto made = fdn::create_folders(path.parent_path().native()); !made)
        return fdn::fail("create _incoming: " + made.error().described(), shortage_status(made.error(), 500));
    std::string text = fdn::json::to_indented(change_value(change));
    if (auto written = fdn::replace_file(path.native(), text); !written)
        return fdn::fail("write catalog change record: " + written.error().os.described(),
                         shortage_status(written.error().os, 500));
    fdn::crash_point("catalog.change.recorded");
    return {};
}

void clear_catalog_change(const fs::path& root) { (void)::unlink(record_path(root).c_str()); }

fdn::Result<> settle_catalog_change(const fs::path& root) {
    const fs::path path = record_path(root);
    auto bytes = fdn::read_regular_file(path.native(), kChangeRecordBound);
    if (!bytes) {
        if (bytes.error().not_found()) return {};
        return fdn::fail("read catalog change record: " + bytes.error().described(), shortage_status(bytes.error(), 500));
    }
    auto record = fdn::json::parse(*bytes);
    // A record cut short cannot be: it is replaced whole. One that does not read was not ours.
    if (!record || !record->is_object()) {
        clear_catalog_change(root);
        return {};
    }
    const CatalogChange change = change_of(*record);
    auto loaded = read_catalog(catalog_path(root));
    if (!loaded) return fdn::fail(std::move(loaded.error()));
    if (catalog_shows(loaded->value, change)) {
        for (const auto& p : change.remove_on_done) (void)::unlink(p.c_str());
    } else {
        undo(change);
    }
    clear_catalog_change(root);
    return {};
}

}  // namespace rediru
