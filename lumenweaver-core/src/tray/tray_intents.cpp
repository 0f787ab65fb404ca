/*
 * Reads the pending record that outside programs leave and turns it into work for the shell. Each
 * poller pass reads the file, hands a new catalog ask to one worker and a pending workspace add to
 * another, and goes back to sleep without waiting for either. TrayIntentMemory stops repeats: the
 * last ask's key for catalog asks, a running flag for adds. The shown mark in the file ends an add
 * intent for good, and post_workspace_add sets it. run_tray_intents takes the same add path on
 * request, outside the poller's memory.
 */
#include "tray/tray_intents.hpp"

#include <chrono>
#include <thread>

#include "foundation/text.hpp"
#include "sharing/sharing_works.hpp"
#include "tray/tray_files.hpp"
#include "tray/tray_timing.hpp"
#include "tray/workspace_add.hpp"
#include "tray/workspace_add_report.hpp"

namespace lwcore {

namespace {

namespace json = fdn::json;

constexpr std::size_t kTrayIdLimit = 80;
constexpr auto kIntentPollWait = std::chrono::milliseconds(3000);

bool kept_in_tray_id(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

bool is_text(const json::Value* member, std::string_view text) {
    return member && member->is_string() && member->as_string() == text;
}

// `shown` counts only as the boolean true; the text "true" is a writer's mistake, not a mark.
bool marked_shown(const json::Value& record) {
    const json::Value* shown = record.find("shown");
    return shown && shown->is_bool() && shown->as_bool();
}

// The parser that keeps file order yields ordered objects, while callers of catalog_ask_in may
// pass the plain kind; both are accepted.
bool is_record_object(const json::Value& record) { return record.is_ordered_object() || record.is_object(); }

}  // namespace

std::filesystem::path tray_pending_path(const platform::Environment& env) {
    return tray_agent_dir(env) / "tray-pending.json";
}

std::optional<json::Value> read_tray_pending_record(const platform::Environment& env) {
    auto text = read_tray_file(tray_pending_path(env));
    if (!text) return std::nullopt;
    // Member order is kept because mark_workspace_intent_shown writes this same value back and
    // accepts only an ordered object.
    auto record = json::parse_value_in_text_order(*text, json::Input::Bytes);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::optional<std::string> sanitize_tray_pending_id(const json::Value* member) {
    if (!member || !member->is_string()) return std::nullopt;
    std::string id;
    for (char c : fdn::trim_unicode_space(member->as_string())) {
        if (!kept_in_tray_id(c)) continue;
        id += c;
        // The limit counts kept characters, not those read: " rev 1/2 " becomes "rev12", and
        // dropped characters use up none of the 80.
        if (id.size() == kTrayIdLimit) break;
    }
    if (id.empty()) return std::nullopt;
    return id;
}

bool read_tray_pending(const platform::Environment& env) {
    auto record = read_tray_pending_record(env);
    return record && is_record_object(*record) && is_text(record->find("action"), "add-workspace") &&
           !marked_shown(*record);
}

std::optional<CatalogAsk> catalog_ask_in(const json::Value& record) {
    // The shown mark is honoured here but not set by this code, so an unmarked ask is found again
    // on every pass; the key in TrayIntentMemory keeps it from being handed on each time.
    if (!is_record_object(record) || !is_text(record.find("ask"), "catalog-revision") || marked_shown(record))
        return std::nullopt;
    const json::Value* action = record.find("action");
    CatalogAsk ask;
    if (is_text(action, "install-provider-cli"))
        ask.action = CatalogAskAction::InstallProviderCli;
    else if (is_text(action, "self-update"))
        ask.action = CatalogAskAction::SelfUpdate;
    else
        return std::nullopt;
    // An unusable id does not reject the ask; it travels on as none, and the receiver has to cope
    // with that.
    ask.revision_id = sanitize_tray_pending_id(record.find("revisionId"));
    ask.provider_id = sanitize_tray_pending_id(record.find("providerId"));
    return ask;
}

// With revision "r12" and no provider the key is the action name followed by ":r12:"; both colons
// stay even when an id is missing.
std::string catalog_ask_key(const CatalogAsk& ask) {
    return std::string(catalog_ask_action_name(ask.action)) + ":" + ask.revision_id.value_or("") + ":" +
           ask.provider_id.value_or("");
}

void run_tray_intent_pass(const ShellTasks& app, const std::shared_ptr<TrayAgentState>& tray,
                          const std::shared_ptr<SharingState>& sharing,
                          const std::shared_ptr<const Installation>& installation,
                          const std::shared_ptr<UpdaterManager>& updater, TrayIntentMemory& memory) {
    const platform::Environment& env = sharing->env();
    auto record = read_tray_pending_record(env);
    if (!record) return;
    if (auto ask = catalog_ask_in(*record)) {
        const std::string key = catalog_ask_key(*ask);
        bool fresh = false;
        {
            std::lock_guard lock(memory.mutex);
            // Stored before the ask is handled, whatever comes of it.
            if (memory.last_catalog_ask != key) {
                memory.last_catalog_ask = key;
                fresh = true;
            }
        }
        if (fresh) {
            (void)start_blocking_task(app, [app, sharing, updater, ask = std::move(*ask)] {
                prompt_catalog_update(app, sharing, *updater, ask);
            });
        }
    }
    // The file is read a second time here, so the add is judged by what it holds now. The flag is
    // taken only when an add is pending, and exchange tests and sets it in one step.
    if (!read_tray_pending(env) || memory.add_running->exchange(true)) return;
    // The worker holds its own share of the flag, so clearing it does not depend on the memory
    // object still existing.
    const bool started = start_blocking_task(app, [app, tray, sharing, installation, running = memory.add_running] {
        report_workspace_add_failure(app, *tray, sharing, *installation);
        running->store(false);
    });
    // No worker will clear the flag in this case; left set, it would block every later add from
    // this poller.
    if (!started) memory.add_running->store(false);
}

void tray_intent_poller(ShellTasks app, std::shared_ptr<TrayAgentState> tray, std::shared_ptr<SharingState> sharing,
                        std::shared_ptr<const Installation> installation, std::shared_ptr<UpdaterManager> updater) {
    // Lives on this thread's stack for as long as the loop runs, which is what carries the last
    // key and the flag between passes.
    TrayIntentMemory memory;
    for (;;) {
        std::this_thread::sleep_for(tray_wait(kIntentPollWait, sharing->env()));
        run_tray_intent_pass(app, tray, sharing, installation, updater, memory);
    }
}

fdn::Result<json::Value> run_tray_intents(const ShellTasks& app, TrayAgentState& tray,
                                          const std::shared_ptr<SharingState>& sharing, const Installation& installation) {
    // An intent already marked as shown is not pending, so it falls through to the status request.
    if (read_tray_pending(sharing->env())) return post_workspace_add(app, tray, sharing, installation);
    return gateway_request(sharing->env(), "GET", "/api/local/share-status", std::nullopt);
}

}  // namespace lwcore
