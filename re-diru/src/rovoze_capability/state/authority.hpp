#pragma once
// The capability authority as start-up builds it: the trusted verification key and key id, the state
// file's path, the live state behind its one lock, and, when any of that could not be loaded, the
// reason it stays unconfigured. Every change of the live state goes through AuthorityStateLock:
// snapshot, change, whole-file write, and the snapshot put back when the write fails, so memory
// never holds what the file does not.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "rovoze_capability/state/persisted_state.hpp"
#include "rovoze_capability/state/verification_key.hpp"
#include "service_core/environment.hpp"

namespace rediru::capability {

// The live state and the one lock every reader and writer of it takes. Waiters suspend; the lock is
// held across the whole-file write.
struct AuthorityStateCell {
    fdn::http::AsyncMutex mutex;
    PersistedAuthorityState live;
};

// Built once and shared for the life of the process; nothing but `state` changes after the load.
struct CapabilityAuthority {
    std::optional<Ed25519PublicKey> verifying_key;   // absent whenever loading the key failed
    std::string key_id;                              // LW_BASE_ROVOZE_CAPABILITY_KEY_ID as set, untrimmed
    std::optional<std::string> configuration_error;  // present: every state-changing operation refuses
    std::string state_path;
    std::shared_ptr<AuthorityStateCell> state = std::make_shared<AuthorityStateCell>();
};

inline constexpr std::string_view kAuthorityStateRelativePath = "state/rovoze-capability-authority.json";
inline constexpr std::string_view kKeyPathVariable = "LW_BASE_ROVOZE_CAPABILITY_PUBLIC_KEY_PATH";
inline constexpr std::string_view kKeyIdVariable = "LW_BASE_ROVOZE_CAPABILITY_KEY_ID";

// Reads the state file under the state root (LW_BASE_STATE_ROOT, else `base_root`) and the key that
// the two variables name. Never fails: a fault leaves the authority unconfigured with its text (a
// fault of the state winning over one of the key) and the fresh state in memory. Only a state file
// that does not exist starts from the fresh state without a fault; a file that cannot be examined is
// a fault, so the state it may hold is never overwritten.
CapabilityAuthority load_capability_authority(const Environment& env, std::string_view base_root);

// Writes the whole state to `path` through a temporary file beside it (mode 0600, synced, renamed
// over the file, folder synced). Failure texts: "Rovoze capability state has no parent directory",
// "create Rovoze capability state directory: ", "write Rovoze capability state temp file: ",
// "replace Rovoze capability state: ", each but the first followed by the system's description, with
// status 503 when the system was short of descriptors, memory or disk (else none). A failed folder
// sync after the rename counts as written: the file already holds the new state.
fdn::Result<> persist_authority_state(const std::string& path, const PersistedAuthorityState& state);

// What a route answers a failed state write with: the write's text under `code`, with `status`, or
// with 503 when the write ran short, a shortage being the service's and never the request's fault.
// Either way the live state is the one before the change.
fdn::Error state_write_refusal(fdn::Error written, int status, std::string code);

// One holding of the authority lock. Read through state(); change through change(), whose first call
// takes the rollback snapshot; commit() writes the whole state when it was changed. An uncommitted
// change, or one whose write failed, is put back, so the live state always equals the last state
// written.
class AuthorityStateLock {
public:
    AuthorityStateLock(AuthorityStateLock&& other) noexcept;
    AuthorityStateLock& operator=(AuthorityStateLock&&) = delete;
    ~AuthorityStateLock();

    const PersistedAuthorityState& state() const { return cell_->live; }
    PersistedAuthorityState& change();
    // Success when nothing changed or the write succeeded; otherwise the write's text, the snapshot
    // already back in place. The write runs on the blocking pool with the lock held.
    fdn::http::Task<fdn::Result<>> commit();

private:
    friend fdn::http::Task<AuthorityStateLock> lock_authority_state(const CapabilityAuthority& authority);
    AuthorityStateLock(const CapabilityAuthority& authority, fdn::http::AsyncMutex::Guard guard);
    void roll_back();

    std::shared_ptr<AuthorityStateCell> cell_;
    std::string path_;
    std::optional<PersistedAuthorityState> snapshot_;
    fdn::http::AsyncMutex::Guard guard_;
};

fdn::http::Task<AuthorityStateLock> lock_authority_state(const CapabilityAuthority& authority);

}  // namespace rediru::capability
