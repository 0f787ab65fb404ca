#pragma once
// The sharing page's controls that the shell relays to the worker: pause and resume through the local
// gateway, self-reserved seats through the worker's Cloud, the list of local resources and the import
// of local workspaces, each through the gateway first and the worker's program when the gateway
// cannot be used. The shell keeps none of this state; the peers decide.
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/dialog_host.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "supervisor/service_process.hpp"

namespace lwcore {

// The most self-reserved seats one request may ask for; more are sent as this.
inline constexpr std::uint32_t kSelfReserveSeatCap = 64;

// The action trimmed of white space and lower-cased, when it is then "pause" or "resume".
std::optional<std::string> normalise_share_action(std::string_view action);

// import_local_workspaces, the tray's import and the import activation: POST
// /api/local/workspaces/import with {} to the gateway; when that fails, `rovoze workspace import`.
// Result: the gateway's reply, or {ok: true, via: "rovoze-cli", stdout: <first 800 characters>}.
// Failures lead with the gateway's text: "{G}; {builder}", "{G}; rovoze CLI unavailable: {}",
// "{G}; rovoze workspace import failed: {stderr excerpt}{stdout excerpt}".
fdn::Result<fdn::json::Value> import_workspaces_via_gateway(const Installation& installation, ServiceJobs& jobs,
                                                            const platform::Environment& env);

}  // namespace lwcore
