#pragma once
// The updater plugin's operations as pages call them: checking the release feed, downloading a
// release and installing it. The self-update is not part of this build yet: every operation answers
// that it is not available.
#include <string_view>

#include "desktop_helpers/app_handle.hpp"
#include "foundation/error.hpp"
#include "foundation/json.hpp"

namespace lwcore {

inline constexpr std::string_view kUpdaterNotAvailableCode = "UPDATER_NOT_AVAILABLE";

// The updater plugin's commands: "check", "download", "install", "download_and_install".
bool is_updater_operation(std::string_view operation);

// Runs one operation with the page's JSON arguments and answers its JSON reply.
fdn::Result<std::string> run_updater_operation(std::string_view operation, std::string_view args_json);

// The desktop commands' works: update_status (the updater's status document), update_install (installs
// a downloaded update and restarts) and update_check (checks the release feed in a packaged shell and
// downloads what it finds).
fdn::Result<fdn::json::Value> update_status_json();
fdn::Result<fdn::json::Value> install_downloaded_update();
fdn::Result<fdn::json::Value> run_update_check(bool is_packaged);

// The shell's own check of the release feed (the start-up's periodic one, or one the user asked for
// when `interactive`): reports on its own and returns when done. Not in this build yet: writes the
// shell log line "{background |}update check: the shell's self-update is not available yet in this
// build".
void run_update_check(const AppHandle& app, bool interactive);

}  // namespace lwcore
