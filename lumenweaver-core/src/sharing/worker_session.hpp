#pragma once
// The worker home on this machine and the worker session built from it: which home counts when
// several exist, the worker config read in its own member order, and the shell's members that say
// how the home was chosen (`_trayResolvedHome`, `_trayAuth`, `_trayAuthHint`). Everything is read
// afresh on every call; nothing is written or cached.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/environment.hpp"

namespace lwcore {

// The failure texts that callers compare against.
inline constexpr std::string_view kWorkerNotSetUp =
    "Rovoze is not set up on this machine yet (no worker config with a session).";
inline constexpr std::string_view kNoDeviceToken = "worker config has no device token yet; sign in first.";

// Who the worker session says this device is; each optional text only when it is a non-empty text.
struct WorkerIdentitySummary {
    std::string platform_account_id;
    std::optional<std::string> tenant_id;
    std::optional<std::string> account_email;
    std::optional<std::string> home;  // from `_trayResolvedHome`
    std::optional<std::string> cloud;
    std::optional<std::string> device_id;  // only when well formed
};
WorkerIdentitySummary worker_identity_summary(const fdn::json::Value& session);

// Candidate homes when none is configured: ROVOZE_WORKER_HOME (when set), ~/.rovoze-worker, then the
// folders ~/.rovoze-worker-* in byte order of their names; each display text once.
fdn::Result<std::vector<std::filesystem::path>> locate_worker_home(const platform::Environment& env);

// The configured home when it is usable, as display text; none when no home is configured or the
// configured one is unusable.
std::optional<std::string> worker_home_text(const platform::Environment& env);

// The whole `config.json` as JSON in its own member order: "cannot read {}: {}", "worker config is not
// readable: {}".
fdn::Result<fdn::json::Value> read_worker_config(const std::filesystem::path& config);

// The session's `session` member when it is a non-empty text.
std::optional<std::string> device_token(const fdn::json::Value& session);

// How long the running gateway may take to say whether it accepts a candidate home's token.
inline constexpr std::chrono::milliseconds kTokenProbeLimit{1500};

// The worker session: the config of the configured home (receipt or ROVOZE_WORKER_HOME), or of the
// first candidate whose token the gateway accepts, or of the first signed-in candidate when it
// accepts none.
fdn::Result<fdn::json::Value> load_worker_session(const platform::Environment& env);

}  // namespace lwcore
