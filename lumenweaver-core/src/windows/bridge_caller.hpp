#pragma once
// The desktop bridge's caller check: every desktop_ command acts on the user's files, windows and
// backends, so it runs only for a registered workbench window that shows its own backend's page. The
// label and the committed top-level URL come from the native side, never from the page.
#include <string_view>

#include "foundation/error.hpp"
#include "windows/bridge_state.hpp"

namespace lwcore {

// In this order, the first failure deciding:
//  1. the label is "flow" or "build", "-" and a decimal port 1..65535 (an optional "+" first):
//     "desktop bridge is only available to Build and Flow windows";
//  2. the URL reads: "cannot read caller url: <reason>";
//  3. it is http on exactly 127.0.0.1 with an explicit port equal to the label's (path, query and
//     fragment not looked at): "desktop bridge refused a caller that is not its own workbench page";
//  4. the label is registered: "desktop bridge caller is not a registered workbench window";
//  5. its registration has the label's kind and port: "desktop bridge caller does not match its
//     registration".
// Returns a copy of the registration; changes nothing.
fdn::Result<WorkbenchRegistration> check_bridge_caller(const BridgeState& state, std::string_view label,
                                                       std::string_view page_url);

}  // namespace lwcore
