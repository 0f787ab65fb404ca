#pragma once
// The resource-sharing works that the desktop commands call.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/json.hpp"
#include "platform/dialog_host.hpp"
#include "platform/environment.hpp"
#include "records/installation.hpp"
#include "supervisor/service_process.hpp"
#include "session_broker/session_broker.hpp"
#include "sharing/enrollment_gate.hpp"
#include "sharing/live_panel.hpp"

namespace lwcore {

using SharingResult = fdn::Result<fdn::json::Value>;

// The local gateway's port: ROVOZE_GATEWAY_PORT when it reads as a port number, else 9209.
std::uint16_t gateway_port(const platform::Environment& env);

// share_status, with the shell's session broker (null when it runs without one).
SharingResult build_sharing_status(const SessionBrokerHandle* broker, const platform::Environment& env);
// share_control: pause or resume, sent as {"action": ...} with a 20 s limit; "action must be 'pause' or
// 'resume'", "share-control failed on 127.0.0.1:{} ({})", "share-control returned an unreadable
// response: {}".
SharingResult post_share_control(const platform::Environment& env, const std::string& action);
// share_set_self_reserve: {tenantId, provider, reservedSeats} to the worker Cloud's self-reserve route
// for the worker session's tenant; "Cloud session/tenant required to edit self-reserve seats",
// "provider required", "self-reserve failed: {}", "self-reserve unreadable: {}".
SharingResult post_self_reserve(const platform::Environment& env, const std::string& provider, std::uint32_t seats);
// One request to the local gateway with the worker session's device token: "get" and "put" (in any
// letter case) are sent as GET and PUT, every other method as POST; PUT and POST carry the body, or {}
// when none is given, as JSON. The reply's JSON value, or "gateway unreachable: {}", "gateway HTTP {}:
// {}", "gateway unreadable: {}", or the worker session's failure (then nothing is sent).
SharingResult gateway_request(const platform::Environment& env, std::string_view method, std::string_view path,
                              const std::optional<fdn::json::Value>& body);
// authority_role_status (sharing/authority_role.cpp): the gateway's authority-role value; when it is an
// object, with `accountEmail`, `tenants`, `cloudTrust` and `currentTenantId` set from the worker's
// Cloud and session. Fails only on the worker session and the gateway.
SharingResult read_authority_role_status(const platform::Environment& env);
// authority_role_set (sharing/authority_role_set.cpp): the worker of the tenant's signed-in home
// switched to "primary" or "satellite", with the preference saved at the gateway, relay trust
// registered with the Cloud for a primary, and the worker restarted with its autostart on.
SharingResult set_authority_role(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                 const std::string& role, const std::string& tenant_id, bool confirm);
// enroll_device, connect_device, start_local_gateway: the worker's device through its program.
// Both run the worker's program of `installation` in the shell's jobs, one enrollment at a time on
// this device (the shell's gate is in Sharing's state).
SharingResult enroll_with_install_code(EnrollmentGate& gate, const Installation& installation, ServiceJobs& jobs,
                                       const platform::Environment& env, const SessionBrokerHandle* broker,
                                       const std::string& install_code);
SharingResult connect_with_core_session(EnrollmentGate& gate, const Installation& installation, ServiceJobs& jobs,
                                        const platform::Environment& env, const SessionBrokerHandle* broker);
// What start_local_gateway asks of the windows, handed in by the command layer: whether the Sharing
// setup view is visible on the packaged Sharing page, and opening the Sharing panel in the
// foreground. Either may be empty: then the panel is not opened.
struct GatewayStartWindows {
    std::function<bool()> setup_view_on_packaged_page;
    std::function<void()> open_sharing_panel;
};
// start_local_gateway: `up` for the worker home the desktop's verified account owns, the binding
// checked again after the run.
SharingResult start_gateway_for_account(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env,
                                        const SessionBrokerHandle* broker, const GatewayStartWindows& windows);
// discard_stale_gateway_receipt
SharingResult discard_gateway_receipt(const platform::Environment& env, bool confirm);
// live_panel_url
SharingResult request_live_panel_url(const platform::Environment& env, std::uint16_t port);
// renew_sharing_panel_session / report_sharing_panel_session: the caller's label and committed URL
// (none when the window has none) go through the Sharing panel guard first.
SharingResult renew_panel_session(const platform::Environment& env, const SharingPanelRecords& panels,
                                  const std::string& label, const std::optional<std::string>& url);
fdn::Result<void> record_panel_session_report(const platform::Environment& env, SharingPanelRecords& panels,
                                              const std::string& label, const std::optional<std::string>& url,
                                              bool authorized);
// pick_directory: the folder picker titled "Add Rovoze Workspace"; {canceled, path} with path null when
// the user cancelled.
SharingResult choose_workspace_folder(DialogHost& app);
// list_local_resources: the gateway's resource list, else `rovoze workspace resources --json`'s output
// read as JSON; failures give the gateway's text, joined with the program's only when it cannot run.
SharingResult read_local_resources(const Installation& installation, ServiceJobs& jobs, const platform::Environment& env);

}  // namespace lwcore
