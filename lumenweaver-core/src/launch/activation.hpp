#pragma once
// A second start hands its request to the shell that already runs, through that shell's session
// broker on 127.0.0.1:3512.
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "session_broker/identity_urls.hpp"
#include "session_broker/shell_activation.hpp"

namespace lwcore {

inline constexpr std::string_view kBrokerOrigin = "http://127.0.0.1:3512";

// What a second start forwards is what the activation route reads.
using ActivationRequest = ShellActivation;

// What a second start forwards, from all its arguments and the running shell's tray-only flag.
ActivationRequest find_activation_url(const std::vector<std::string>& args, bool tray_only);
// The compact JSON body for /api/shell/activate, members in the fixed order.
std::string activation_body(const ActivationRequest& request);

// Step 2 of the desktop start: an auth callback goes to /api/session/adopt (20 s), anything else to
// /api/shell/activate (4 s). Success when the running shell accepted it; else the forward error text
// that the lock test reports.
fdn::Result<void> forward_to_running_shell(const std::vector<std::string>& args, bool tray_only,
                                           std::string_view broker_origin = kBrokerOrigin);

}  // namespace lwcore
