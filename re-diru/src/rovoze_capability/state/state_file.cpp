/*
 * Stores the authority state by replacing its file whole, and ties each change in memory to a
 * successful write. A caller takes the lock, edits through change(), which first keeps a snapshot,
 * and then awaits commit(). If the write fails, or the lock is destroyed before a commit, the
 * snapshot goes back into the shared state, so later holders see only what was written.
 */
#include <filesystem>
#include <utility>

#include "foundation/crash_point.hpp"
#include "foundation/crypto.hpp"
#include "foundation/fs.hpp"
#include "rovoze_capability/state/authority.hpp"
#include "service_core/os_error.hpp"

namespace rediru::capability {

fdn::Result<> persist_authority_state(const std::string& path, const PersistedAuthorityState& state) {
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.parent_path();
    // A bare name such as `state.json` has an empty parent path and is refused, as is a path that
    // ends in a slash.
    if (folder.empty() || !target.has_filename()) return fdn::fail("Rovoze capability state has no parent directory");
    if (auto made = fdn::create_folders(folder.native()); !made)
        return fdn::fail("create Rovoze capability state directory: " + made.error().described(),
                         shortage_status(made.error()));

    const std::string bytes = serialize_authority_state(state);

    fdn::ReplaceOptions options;
    // The file holds reply bodies and grant scopes: readable by the service's own user only.
    options.mode = fdn::kSecretFileMode;
    // The temp file sits beside the target because a rename is atomic only within one file system;
    // the UUID keeps the names of two writes apart.
    options.temp_path = (folder / (target.filename().native() + ".tmp-" + fdn::uuid_v4())).native();
    options.exclusive = true;
    options.remove_temp_on_failure = true;
    auto replaced = fdn::replace_file(path, bytes, options);
    if (replaced) return {};
    const fdn::ReplaceFailure& failure = replaced.error();
    switch (failure.step) {
        case fdn::ReplaceStep::rename:
            return fdn::fail("replace Rovoze capability state: " + failure.os.described(), shortage_status(failure.os));
        case fdn::ReplaceStep::sync_folder:
            // The file already holds the new state; only the folder entry's durability is in doubt,
            // and reporting a failure now would leave memory and file disagreeing.
            return {};
        default:
            return fdn::fail("write Rovoze capability state temp file: " + failure.os.described(),
                             shortage_status(failure.os));
    }
}

// A shortage overrides the caller's status with 503, while the caller's code is kept either way.
fdn::Error state_write_refusal(fdn::Error written, int status, std::string code) {
    const int answered = is_service_shortage(written) ? 503 : status;
    return std::move(written).with_status(answered, std::move(code));
}

AuthorityStateLock::AuthorityStateLock(const CapabilityAuthority& authority, fdn::http::AsyncMutex::Guard guard)
    : cell_(authority.state), path_(authority.state_path), guard_(std::move(guard)) {}

// A moved-from optional still counts as set, so the snapshot is exchanged for an empty one; the
// old object's destructor then has nothing to restore.
AuthorityStateLock::AuthorityStateLock(AuthorityStateLock&& other) noexcept
    : cell_(std::move(other.cell_)),
      path_(std::move(other.path_)),
      snapshot_(std::exchange(other.snapshot_, std::nullopt)),
      guard_(std::move(other.guard_)) {}

// The body runs before the guard member is destroyed, so the restore still happens under the
// mutex.
AuthorityStateLock::~AuthorityStateLock() { roll_back(); }

void AuthorityStateLock::roll_back() {
    if (cell_ && snapshot_) cell_->live = std::move(*snapshot_);
    snapshot_.reset();
}

// Only the first call copies the state. Later calls keep that snapshot, so a rollback undoes every
// edit since the last commit, not just the latest one.
PersistedAuthorityState& AuthorityStateLock::change() {
    if (!snapshot_) snapshot_.emplace(cell_->live);
    return cell_->live;
}

fdn::http::Task<fdn::Result<>> AuthorityStateLock::commit() {
    if (!snapshot_) co_return fdn::Result<>{};
    // The live state is read on another thread here; the mutex stays held across the wait, which
    // keeps other lock holders from editing it meanwhile.
    auto written = co_await fdn::http::try_run_blocking(
        [this] { return persist_authority_state(path_, cell_->live); });
    if (!written) {
        roll_back();
        co_return std::unexpected(std::move(written.error()));
    }
    // Dropping the snapshot makes the change final; a further change() starts a new one.
    snapshot_.reset();
    fdn::crash_point("authority.state.written");
    co_return fdn::Result<>{};
}

fdn::http::Task<AuthorityStateLock> lock_authority_state(const CapabilityAuthority& authority) {
    auto guard = co_await authority.state->mutex.lock();
    co_return AuthorityStateLock(authority, std::move(guard));
}

}  // namespace rediru::capability
