#pragma once
// The one protected file that holds the stored session (`session.dpapi`), the store through which all
// code reaches it, and the session-store lock under which the broker's routes and the sign-in tasks
// read, compare and change the record. The file's presence is the signed-in state.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "platform/data_protector.hpp"
#include "session_broker/stored_session.hpp"

namespace lwcore {

inline constexpr std::string_view kSessionFileName = "session.dpapi";
// What the status shows as the store's kind: the real mechanism of this platform.
inline constexpr std::string_view kSessionStorageName = "linux-aes-gcm-keyfile";
// The one code of "Windows DPAPI operation failed (code {})": whatever went wrong (another key, other
// entropy, a changed byte, no key) is reported alike, as the data itself is invalid.
inline constexpr int kDataProtectionFailureCode = 13;

class SessionStore {
public:
    virtual ~SessionStore() = default;
    // The record's bytes; none when there is no session.
    virtual fdn::Result<std::optional<std::string>> load_plaintext() const = 0;
    // Replaces the stored record whole, or leaves the old one untouched.
    virtual fdn::Result<void> save_plaintext(std::string_view bytes) const = 0;
    // Removing a record that is not there is success.
    virtual fdn::Result<void> delete_file() const = 0;
    virtual std::string_view storage_name() const = 0;

    // The session-store lock (not re-entrant, no time-out): the broker's routes and the sign-in tasks
    // share the store, and read, compare and change its record under this lock. No identity call is
    // made while it is held.
    std::mutex& lock() const { return lock_; }

private:
    mutable std::mutex lock_;
};

class DpapiSessionStore final : public SessionStore {
public:
    DpapiSessionStore(std::filesystem::path path, std::shared_ptr<const platform::DataProtector> protector)
        : path_(std::move(path)), protector_(std::move(protector)) {}

    const std::filesystem::path& path() const { return path_; }
    // ".session.dpapi.tmp-<pid>" beside the file.
    std::filesystem::path temp_path() const;

    fdn::Result<std::optional<std::string>> load_plaintext() const override;
    fdn::Result<void> save_plaintext(std::string_view bytes) const override;
    fdn::Result<void> delete_file() const override;
    std::string_view storage_name() const override { return kSessionStorageName; }

private:
    std::filesystem::path path_;
    std::shared_ptr<const platform::DataProtector> protector_;
};

// The store of `data_dir`/session.dpapi, its key kept in `data_dir`/data-protection.
std::shared_ptr<const DpapiSessionStore> open_session_store(const std::filesystem::path& data_dir);

enum class DpapiDirection { Protect, Unprotect };
fdn::Result<std::string> dpapi_transform(const platform::DataProtector& protector, std::string_view bytes,
                                         DpapiDirection direction);

// ---- Record operations ------------------------------------------------------------------------------

// Takes no lock.
fdn::Result<std::optional<StoredSession>> read_stored_session(const SessionStore& store);
// The caller holds the session-store lock.
fdn::Result<void> write_stored_session(const SessionStore& store, const StoredSession& session);
// Under the lock: write the record.
fdn::Result<void> store_session_locked(const SessionStore& store, const StoredSession& session);
// Under the lock: whether the stored record is still the same sign-in as `expected`.
fdn::Result<bool> load_session_locked(const SessionStore& store, const StoredSession& expected);
// Under the lock: when the stored record is the same sign-in as `expected`, runs `step` and returns
// true (or the step's failure); otherwise false, and nothing runs.
using SessionStep = std::function<fdn::Result<void>(const SessionStore&)>;
fdn::Result<bool> with_session_locked(const SessionStore& store, const SessionStep& step,
                                      const StoredSession& expected);

}  // namespace lwcore
