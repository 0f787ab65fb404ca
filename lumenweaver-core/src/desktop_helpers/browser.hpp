#pragma once
// Opening addresses in the system browser: the one opener every part of the shell uses, the sign-in
// page, and the new-window rule of the windows that show a pack's pages.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "foundation/executors.hpp"
#include "foundation/json.hpp"
#include "platform/system_opener.hpp"
#include "platform/window_host.hpp"

namespace lwcore {

// Hands the address to the system's handler for it and returns once the system took the request
// (any thread). Every failure reads "cannot open Rovoze website: <reason>", whatever the address.
fdn::Result<void> open_external_url(SystemOpener& app, std::string_view url);

// The identity origin without its trailing slashes, then "/?core_auth=1", in the system browser;
// answers {"ok": true, "urlKind": "core_auth_login"}. Without a session broker (no origin):
// "Core session broker is not running".
fdn::Result<fdn::json::Value> open_login_page(SystemOpener& app, const std::optional<std::string>& identity_origin);

// The new-window handler of the windows that show a pack's pages: no window is ever created; an http
// or https address with a host and without user name or password goes to the system browser on
// `pool`, without waiting, and a failure to open it shows the dialog "Could not open browser" with
// the opener's error text. Anything else opens nothing and says nothing.
NewWindowHandler open_new_window_in_browser(std::shared_ptr<fdn::http::WorkerPool> pool);

}  // namespace lwcore
