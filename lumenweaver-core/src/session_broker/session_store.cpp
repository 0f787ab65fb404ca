/*
 * Keeps the stored session in one sealed file. A save serializes the record, seals it through the
 * data protector and puts it in place by way of a temporary file; a load reads, unseals and
 * decodes it. The store's own methods take no lock, while the functions ending in _locked hold the
 * store's mutex over the whole read, compare and change. That mutex lives in the store object, so
 * it orders the threads sharing that object, not separate processes.
 */
#include "session_broker/session_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "foundation/crash_point.hpp"
#include "foundation/fs.hpp"
#include "foundation/process.hpp"
#include "session_broker/session_contract.hpp"

namespace lwcore {

namespace {

// The sealed record is well under a kilobyte; a file far larger is no session of ours and is refused
// by its size without being read.
constexpr std::size_t kSessionFileLimit = 1024 * 1024;

// A process stopped between writing its temporary file and publishing it left the file, named after
// its id: no later process would take that name, so what gone processes left is removed here.
void remove_temp_files_of_gone_processes(const std::filesystem::path& folder) {
    constexpr std::string_view prefix = ".session.dpapi.tmp-";
    std::error_code ec;
    // With the error_code forms, a folder that cannot be listed ends the sweep quietly instead of
    // throwing; the save goes on, as the sweep is only housekeeping.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size());
        int pid = 0;
        const auto [stop, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        // Everything after the prefix must be one positive number: "…tmp-412" counts, "…tmp-412x"
        // is left alone. A live process keeps its file, since it may be in the middle of a save.
        if (failed != std::errc() || stop != digits.data() + digits.size() || pid <= 0 || fdn::process_alive(pid)) continue;
        (void)::unlink(it->path().c_str());
    }
}

std::unexpected<fdn::Error> protection_failed() {
    return fdn::fail("Windows DPAPI operation failed (code " + std::to_string(kDataProtectionFailureCode) + ")");
}

}  // namespace

fdn::Result<std::string> dpapi_transform(const platform::DataProtector& protector, std::string_view bytes,
                                         DpapiDirection direction) {
    if (bytes.size() > std::uint64_t{4'294'967'295}) return fdn::fail("DPAPI input is too large");
    // Both directions pass the same entropy; a record sealed with one text does not open with
    // another.
    auto out = direction == DpapiDirection::Protect ? protector.protect(bytes, kSessionEntropy)
                                                    : protector.unprotect(bytes, kSessionEntropy);
    if (!out) return protection_failed();
    return out;
}

// The file sits in the record's own folder because a rename cannot cross file systems, and the
// process id keeps two running processes from sharing a name.
std::filesystem::path DpapiSessionStore::temp_path() const {
    return path_.parent_path() / (".session.dpapi.tmp-" + std::to_string(::getpid()));
}

fdn::Result<std::optional<std::string>> DpapiSessionStore::load_plaintext() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return std::optional<std::string>();
    // From here on the file exists, so trouble in reading or unsealing it is an error and is not
    // passed off as "no session".
    auto bytes = fdn::read_regular_file(path_.string(), kSessionFileLimit);
    if (!bytes) return fdn::fail("cannot read DPAPI session ciphertext: " + bytes.error().described());
    return std::optional<std::string>(TRY(dpapi_transform(*protector_, *bytes, DpapiDirection::Unprotect)));
}

fdn::Result<void> DpapiSessionStore::save_plaintext(std::string_view bytes) const {
    // Sealing comes before any file is touched, so when it fails the old record stays as it was.
    const std::string sealed = TRY(dpapi_transform(*protector_, bytes, DpapiDirection::Protect));
    const std::filesystem::path folder = path_.parent_path();
    // A bare file name has an empty parent path, which would leave no folder to create or to
    // sweep.
    if (folder.empty()) return fdn::fail("DPAPI session path has no parent");
    if (auto made = fdn::create_folders(folder.string()); !made)
        return fdn::fail("cannot create DPAPI session dir: " + made.error().described());

    // A process that died while saving leaves its temporary file; a later process with the same id
    // would otherwise never save again. The caller holds the session-store lock, so no save of this
    // process is using the name.
    const std::filesystem::path temp = temp_path();
    (void)::unlink(temp.c_str());
    remove_temp_files_of_gone_processes(folder);

    fdn::ReplaceOptions options;
    options.mode = fdn::kSecretFileMode;
    options.temp_path = temp.string();
    options.exclusive = true;
    options.remove_temp_on_failure = true;
    auto replaced = fdn::replace_file(path_.string(), std::string_view(sealed), options);
    if (replaced) {
        fdn::crash_point("session.save.published");
        return {};
    }
    const fdn::ReplaceFailure& f = replaced.error();
    // Up to and including the rename, the old record is still the published one, so those steps
    // are reported as failures.
    switch (f.step) {
        case fdn::ReplaceStep::create_temp: return fdn::fail("cannot create DPAPI session temp file: " + f.os.described());
        case fdn::ReplaceStep::write:
        case fdn::ReplaceStep::close: return fdn::fail("cannot write DPAPI session: " + f.os.described());
        case fdn::ReplaceStep::sync_file: return fdn::fail("cannot sync DPAPI session: " + f.os.described());
        case fdn::ReplaceStep::rename:
            return fdn::fail("cannot atomically publish DPAPI session (code " + std::to_string(f.os.code) + ")");
        // The new record is in place; only the folder entry's durability is in doubt.
        case fdn::ReplaceStep::sync_folder: return {};
    }
    return {};
}

fdn::Result<void> DpapiSessionStore::delete_file() const {
    // The unlink is tried without looking first, so a file that vanishes in between cannot turn
    // into an error.
    if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return {};
    return fdn::fail("cannot delete DPAPI session ciphertext: " + fdn::OsError::from_errno(errno).described());
}

// The sealed file and its key both live under `data_dir`; moving the session file alone leaves it
// without the key that opens it.
std::shared_ptr<const DpapiSessionStore> open_session_store(const std::filesystem::path& data_dir) {
    return std::make_shared<const DpapiSessionStore>(data_dir / std::string(kSessionFileName),
                                                     platform::key_file_data_protector(data_dir / "data-protection"));
}

// There are three outcomes: an error when the record cannot be loaded or decoded, an empty
// optional when there is none, and the session. Callers have to test both layers.
fdn::Result<std::optional<StoredSession>> read_stored_session(const SessionStore& store) {
    auto bytes = TRY(store.load_plaintext());
    if (!bytes) return std::optional<StoredSession>();
    return std::optional<StoredSession>(TRY(decode_stored_session(*bytes)));
}

fdn::Result<void> write_stored_session(const SessionStore& store, const StoredSession& session) {
    return store.save_plaintext(serialize_stored_session(session));
}

// Replaces whatever is stored without comparing it, as a new sign-in does; use with_session_locked
// when the change is meant for one known session.
fdn::Result<void> store_session_locked(const SessionStore& store, const StoredSession& session) {
    std::lock_guard lock(store.lock());
    return write_stored_session(store, session);
}

fdn::Result<bool> load_session_locked(const SessionStore& store, const StoredSession& expected) {
    std::lock_guard lock(store.lock());
    auto current = TRY(read_stored_session(store));
    // False means either no record or another sign-in; a record that cannot be read is an error
    // instead.
    return current && same_session(*current, expected);
}

// The step runs with the lock held and the mutex is not re-entrant, so it must work on the store
// directly, as the delete after a refused session does. Calling a _locked function on the same
// store from it would deadlock.
fdn::Result<bool> with_session_locked(const SessionStore& store, const SessionStep& step,
                                      const StoredSession& expected) {
    std::lock_guard lock(store.lock());
    auto current = TRY(read_stored_session(store));
    if (!current || !same_session(*current, expected)) return false;
    // A failing step returns its error here, so true means that the session matched and the step
    // succeeded.
    TRY(step(store));
    return true;
}

}  // namespace lwcore
