#pragma once
// The tray's pending intents: outside programs of the Rovoze side leave one small JSON record in
// ~/.rovoze/tray-pending.json, a catalog ask or an add-workspace intent, and a thread of the shell
// reads it every 3 seconds and hands each new request on. The shell never creates or deletes the
// file; it only marks an add-workspace intent as shown when an add takes it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop_helpers/shell_tasks.hpp"
#include "sharing/sharing_state.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "tray/catalog_ask.hpp"
#include "tray/tray_agent_state.hpp"

namespace lwcore {

// ~/.rovoze/tray-pending.json (the tray agent's folder), found anew on every call.
std::filesystem::path tray_pending_path(const platform::Environment& env);

// The record as the file holds it, objects keeping their members in file order: one JSON value in
// UTF-8, white space after it allowed. None when there is no regular file of at most 64 KiB there
// or its text is no such value.
std::optional<fdn::json::Value> read_tray_pending_record(const platform::Environment& env);

// An id member of the record as the shell uses it: only a JSON text counts; Unicode white space is
// trimmed from both ends, then only ASCII letters, digits, ".", "_", ":" and "-" are kept, at most 80
// of them. Empty after that, missing (null) or of another type: none.
std::optional<std::string> sanitize_tray_pending_id(const fdn::json::Value* member);

// True when the record is an object whose `action` is exactly "add-workspace" and whose `shown` is
// not the boolean true; reads the file on every call.
bool read_tray_pending(const platform::Environment& env);

// The catalog ask an object record holds: `ask` "catalog-revision", `shown` not true, and `action`
// "self-update" or "install-provider-cli"; none otherwise.
std::optional<CatalogAsk> catalog_ask_in(const fdn::json::Value& record);
// "<action>:<revisionId>:<providerId>", a missing id as the empty text: asks with the same key are
// one ask.
std::string catalog_ask_key(const CatalogAsk& ask);

// What the poller keeps from one pass to the next.
struct TrayIntentMemory {
    // The key of the last catalog ask handed on: an ask is handed on once per process.
    std::mutex mutex;
    std::optional<std::string> last_catalog_ask;
    // An add this poller started has not ended yet: a record that its add has not marked by the next
    // pass does not start a second one.
    std::shared_ptr<std::atomic<bool>> add_running = std::make_shared<std::atomic<bool>>(false);
};

// One pass over the record: a new catalog ask starts prompt_catalog_update (with the shell's updater)
// on a worker; a pending add-workspace intent starts report_workspace_add_failure on a worker.
// Neither is waited for. A record that cannot be read does nothing, silently. The record is read in
// the environment of Sharing's state, the shell's.
void run_tray_intent_pass(const ShellTasks& app, const std::shared_ptr<TrayAgentState>& tray,
                          const std::shared_ptr<SharingState>& sharing,
                          const std::shared_ptr<const Installation>& installation,
                          const std::shared_ptr<UpdaterManager>& updater, TrayIntentMemory& memory);

// The poller's thread body: a pass 3 s (tray_wait) after the start and after every pass, for the life
// of the process.
[[noreturn]] void tray_intent_poller(ShellTasks app, std::shared_ptr<TrayAgentState> tray,
                                     std::shared_ptr<SharingState> sharing,
                                     std::shared_ptr<const Installation> installation,
                                     std::shared_ptr<UpdaterManager> updater);

// fulfill_tray_intents: a pending add-workspace intent is added (post_workspace_add's answer);
// without one the answer is the gateway's GET /api/local/share-status.
fdn::Result<fdn::json::Value> run_tray_intents(const ShellTasks& app, TrayAgentState& tray,
                                               const std::shared_ptr<SharingState>& sharing,
                                               const Installation& installation);

}  // namespace lwcore
